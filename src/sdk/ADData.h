// Argument of "showRewardVideoAd": whether the ad is the interstitial kind.
#pragma once
#include "platform/json/Record.h"

namespace SDK {

struct ADData {
    bool is_force = false;
};
SHELL_JSON_RECORD(ADData, is_force)

}  // namespace SDK
