/*
 * Renders an analytics event as JSON text and then renames a key in that text, in one pass from
 * left to right.
 */
#include "sdk/ReportData.h"

namespace SDK {

std::string ReportData::ToSendJson() const {
    static constexpr std::string_view kFrom = "params1";
    static constexpr std::string_view kTo = "params";
    std::string json = plat::json::ToJson(*this);
    std::string out;
    out.reserve(json.size());
    size_t pos = 0;
    // The search resumes behind each hit, so text already replaced is not scanned again.
    for (size_t hit; (hit = json.find(kFrom, pos)) != std::string::npos; pos = hit + kFrom.size())
        out.append(json, pos, hit - pos).append(kTo);
    out.append(json, pos);
    return out;
}

}  // namespace SDK
