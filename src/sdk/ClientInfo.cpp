/*
 * Flattens a client record into one run-on text, by a hand-written list of fields kept apart from
 * the one the JSON macro takes, so a field added to the record shows up here only once it gets its
 * own line.
 */
#include "sdk/ClientInfo.h"

#include <string_view>

namespace SDK {

std::string ClientInfo::ToString() const {
    std::string out;
    auto add = [&out](std::string_view name, const std::optional<std::string>& value) {
        out.append(name).append(": ");
        // The name is written even when the value is absent: with no device_type and network_type
        // 0 the text reads "device_type: network_type: 0".
        if (value) out += *value;
    };
    add("session_id", session_id);
    add("device_id", device_id);
    add("android_id", android_id);
    add("device_serial", device_serial);
    add("device_type", device_type);
    // A plain number that is never absent, so it can't go through add, which takes optional text.
    out += "network_type: " + std::to_string(network_type);
    add("version_name", version_name);
    add("channel_name", channel_name);
    add("package_name", package_name);
    add("box_pkg_name", box_pkg_name);
    add("idfa", idfa);
    add("imei", imei);
    add("oaid", oaid);
    add("mdi", mdi);
    add("ii", ii);
    add("rii", rii);
    add("os_name", os_name);
    add("os_version", os_version);
    add("platform", platform);
    add("phone_model", phone_model);
    add("phone_brand", phone_brand);
    add("wifi_mac_addr", wifi_mac_addr);
    add("mac_addr", mac_addr);
    add("Latitude", Latitude);
    add("Longitude", Longitude);
    return out;
}

}  // namespace SDK
