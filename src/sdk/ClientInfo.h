// The device and installed-client description the Java side answers to
// "getClientInfo". Values are carried, not interpreted; the field names are
// the JSON keys (Latitude/Longitude capitalised, as the Java side sends them).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/Record.h"

namespace SDK {

struct ClientInfo {
    std::optional<std::string> session_id;
    std::optional<std::string> device_id;
    std::optional<std::string> android_id;
    std::optional<std::string> device_serial;
    std::optional<std::string> device_type;
    int32_t network_type = 0;
    std::optional<std::string> version_name;
    std::optional<std::string> channel_name = "web";
    std::optional<std::string> package_name;
    std::optional<std::string> box_pkg_name;
    std::optional<std::string> idfa;
    std::optional<std::string> imei;
    std::optional<std::string> oaid;
    std::optional<std::string> mdi;
    std::optional<std::string> ii;
    std::optional<std::string> rii;
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::optional<std::string> platform;
    std::optional<std::string> phone_model;
    std::optional<std::string> phone_brand;
    std::optional<std::string> wifi_mac_addr;
    std::optional<std::string> mac_addr;
    std::optional<std::string> Latitude;
    std::optional<std::string> Longitude;

    // "session_id: <v>device_id: <v>...Longitude: <v>": every field in order as
    // "name: value", run together without separators; an absent text adds nothing.
    std::string ToString() const;
};
SHELL_JSON_RECORD(ClientInfo, session_id, device_id, android_id, device_serial, device_type,
                  network_type, version_name, channel_name, package_name, box_pkg_name, idfa, imei,
                  oaid, mdi, ii, rii, os_name, os_version, platform, phone_model, phone_brand,
                  wifi_mac_addr, mac_addr, Latitude, Longitude)

}  // namespace SDK
