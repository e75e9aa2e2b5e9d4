/*
 * Pins the exact JSON and text forms of the SDK's record types: which keys appear, in what order,
 * with which defaults, and what happens to input of the wrong type. The client tests build both
 * their input and their expected text from one shared key list, so that list fixes the order for
 * them. The report tests go through a small builder and a table, and compare the form that is sent
 * with the plain form that can be read back. Comparisons are mostly of whole strings, so a
 * reordered or extra key fails them.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "platform/engine/Log.h"
#include "platform/json/Record.h"
#include "sdk/ADData.h"
#include "sdk/ADUserInfo.h"
#include "sdk/AdInfo.h"
#include "sdk/ClientInfo.h"
#include "sdk/CustomToastData.h"
#include "sdk/KeFuInfo.h"
#include "sdk/ParamData.h"
#include "sdk/ReportData.h"

namespace SDK {
namespace {

using plat::json::FromJson;
using plat::json::ToJson;

// The order is part of the check, because whole outputs are compared with text built from this
// list. A key added to ClientInfo has to be added here at the same position. The tests treat
// network_type as the one number and the rest as texts.
const std::vector<std::string> kClientKeys = {
    "session_id",   "device_id",     "android_id",   "device_serial", "device_type",
    "network_type", "version_name",  "channel_name", "package_name",  "box_pkg_name",
    "idfa",         "imei",          "oaid",         "mdi",           "ii",
    "rii",          "os_name",       "os_version",   "platform",      "phone_model",
    "phone_brand",  "wifi_mac_addr", "mac_addr",     "Latitude",      "Longitude"};

TEST(ClientInfoTest, EmptyObjectGivesOnlyDefaults) {
    ClientInfo c = FromJson<ClientInfo>("{}");
    EXPECT_EQ(c.channel_name, "web");
    EXPECT_EQ(c.network_type, 0);
    std::string expected = "{";
    for (const auto& k : kClientKeys) {
        // Only the opening brace is there before the first key, so a length above 1 means a comma
        // is due.
        if (expected.size() > 1) expected += ",";
        expected += "\"" + k + "\":";
        // Fields without a default are written as null, not left out.
        expected += k == "network_type" ? "0" : k == "channel_name" ? "\"web\"" : "null";
    }
    expected += "}";
    EXPECT_EQ(ToJson(c), expected);
}

// Each text value is its key plus "-v", so a value landing under a wrong key shows in the output.
// Two fields swapped both on reading and on writing would still round-trip, which is why some
// fields are also checked by name.
TEST(ClientInfoTest, EveryKeyMapsToItsFieldInOrder) {
    std::string json = "{";
    for (const auto& k : kClientKeys) {
        if (json.size() > 1) json += ",";
        json += "\"" + k + "\":" + (k == "network_type" ? std::string("4") : "\"" + k + "-v\"");
    }
    json += "}";
    ClientInfo c = FromJson<ClientInfo>(json);
    EXPECT_EQ(c.session_id, "session_id-v");
    EXPECT_EQ(c.channel_name, "channel_name-v");
    EXPECT_EQ(c.Latitude, "Latitude-v");
    EXPECT_EQ(c.Longitude, "Longitude-v");
    EXPECT_EQ(c.network_type, 4);
    EXPECT_EQ(ToJson(c), json);
}

// Three different inputs, three results: a missing key keeps the default, an empty text replaces
// it, and an explicit null clears the field.
TEST(ClientInfoTest, ChannelNameRules) {
    EXPECT_EQ(FromJson<ClientInfo>(R"({"device_id":"d"})").channel_name, "web");
    EXPECT_EQ(FromJson<ClientInfo>(R"({"channel_name":""})").channel_name, "");
    EXPECT_EQ(FromJson<ClientInfo>(R"({"channel_name":null})").channel_name, std::nullopt);
}

// Keys are matched by exact case, so "latitude" is unknown and dropped without a log line. A value
// of the wrong type leaves its field at the default and reading goes on, as oaid shows. The two
// log lines follow the order of the input, where Latitude precedes network_type, not the order of
// the record.
TEST(ClientInfoTest, UnknownKeysIgnoredWrongTypesLogged) {
    plat::engine::ScopedLogCapture log;
    ClientInfo c = FromJson<ClientInfo>(
        R"({"extra":{"x":1},"latitude":"1","Latitude":12.5,"oaid":"o","network_type":"wifi"})");
    EXPECT_EQ(c.oaid, "o");
    EXPECT_FALSE(c.Latitude.has_value());  // text field; a number is not taken
    EXPECT_EQ(c.network_type, 0);
    EXPECT_EQ(log->Messages(), (std::vector<std::string>{
                                   "JSON: ClientInfo.Latitude expects string or null, got number",
                                   "JSON: ClientInfo.network_type expects int32, got string"}));
}

TEST(ClientInfoTest, TextFormOfEmptyTexts) {
    ClientInfo c;
    for (auto* f : {&c.session_id,    &c.device_id,    &c.android_id,   &c.device_serial,
                    &c.device_type,   &c.version_name, &c.channel_name, &c.package_name,
                    &c.box_pkg_name,  &c.idfa,         &c.imei,         &c.oaid,
                    &c.mdi,           &c.ii,           &c.rii,          &c.os_name,
                    &c.os_version,    &c.platform,     &c.phone_model,  &c.phone_brand,
                    &c.wifi_mac_addr, &c.mac_addr,     &c.Latitude,     &c.Longitude})
        *f = "";
    c.network_type = 3;
    std::string expected;
    // The text form puts nothing between entries: a value runs straight into the next key, as in
    // "network_type: 3version_name: ".
    for (const auto& k : kClientKeys) expected += k + ": " + (k == "network_type" ? "3" : "");
    EXPECT_EQ(c.ToString(), expected);
    // Written out by hand so that the start of the form does not rest on the key list alone.
    EXPECT_TRUE(c.ToString().starts_with(
        "session_id: device_id: android_id: device_serial: device_type: network_type: 3"
        "version_name: "));
}

// An absent text still writes its key and adds no value. The defaults 0 and "web" do appear,
// although nothing set them.
TEST(ClientInfoTest, TextFormCarriesValuesAbsentAddsNothing) {
    ClientInfo c;
    c.session_id = "S1";
    c.device_id = "D2";
    c.Longitude = "-0.12";
    std::string s = c.ToString();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("session_id: S1device_id: D2android_id: device_serial: ", 0), 0u) << s;
    EXPECT_NE(s.find("network_type: 0version_name: channel_name: webpackage_name: "),
              std::string::npos)
        << s;
    EXPECT_TRUE(s.ends_with("mac_addr: Latitude: Longitude: -0.12")) << s;
}

TEST(AdInfoTest, Defaults) {
    AdInfo a;
    EXPECT_EQ(a.cpm, "");
    EXPECT_EQ(a.isApp, "true");
    EXPECT_EQ(a.isClose, "");
    EXPECT_EQ(a.source, "test");
    EXPECT_EQ(a.unitId, "");
    // isApp is a text holding "true", so it is written in quotes and not as a JSON boolean.
    EXPECT_EQ(ToJson(a), R"({"cpm":"","isApp":"true","isClose":"","source":"test","unitId":""})");
    EXPECT_EQ(FromJson<AdInfo>(R"({"cpm":"1.5","isClose":"false"})").isClose, "false");
}

TEST(OutgoingRecordsTest, WrittenWithKeysInOrder) {
    ADData ad;
    EXPECT_EQ(ToJson(ad), R"({"is_force":false})");
    ad.is_force = true;
    EXPECT_EQ(ToJson(ad), R"({"is_force":true})");

    ParamData p;
    p.adjustKey = "k";
    p.vgKey = "v";
    EXPECT_EQ(ToJson(p),
              R"({"adjustKey":"k","ipBaseUrl":null,"appCode":null,"category":null,"vgKey":"v"})");

    // The values are given by position, so reordering the members of the struct would move them to
    // other keys without a compile error.
    ADUserInfo u{"u1", "y2", "m", "2026-01-02 03:04:05"};
    EXPECT_EQ(ToJson(u),
              R"({"user_id":"u1","yid":"y2","gender":"m","create_time":"2026-01-02 03:04:05"})");

    KeFuInfo k{"Nick \"N\"", "http://a/b.png", std::nullopt};
    EXPECT_EQ(ToJson(k), R"({"nikeName":"Nick \"N\"","avatarImg":"http://a/b.png","gender":null})");
}

TEST(OutgoingRecordsTest, CustomToastAlphaIsANumber) {
    CustomToastData t(500, 300, 0.8, "hello", 0, 30);
    // The number must come out as 0.8; a float widened to double would print as 0.800000011920929
    // and fail.
    EXPECT_EQ(ToJson(t),
              R"({"width":500,"height":300,"alpha":0.8,"tips":"hello","font":0,"rate":30})");
}

ReportData Report(std::optional<std::string> event,
                  std::vector<std::pair<std::string, std::string>> params) {
    ReportData r;
    r.eventName = std::move(event);
    // Makes the list present even when there are no parameters, so it is written as [] where an
    // untouched ReportData gives null.
    r.params1.emplace();
    for (auto& [n, v] : params) r.params1->push_back(ReportParamData{n, v});
    return r;
}

struct ReportCase {
    ReportData data;
    const char* sent;
};
// GoogleTest finds this by argument type and uses it to show a case by its event name; an absent
// name prints as null.
void PrintTo(const ReportCase& c, std::ostream* os) {
    for (char ch : c.data.eventName.value_or("null"))
        *os << (std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
}

class ReportSendJson : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportSendJson, Params1BecomesParamsEverywhere) {
    EXPECT_EQ(GetParam().data.ToSendJson(), GetParam().sent);
}

// The third row shows that the replacement works on the whole text, not just on the key:
// "e_params1" becomes "e_params" and "xparams1params1" becomes "xparamsparams".
INSTANTIATE_TEST_SUITE_P(
    Table, ReportSendJson,
    ::testing::Values(
        ReportCase{
            Report("loading_scene_show", {{"n", "v"}}),
            R"({"eventName":"loading_scene_show","params":[{"paramName":"n","paramValue":"v"}]})"},
        ReportCase{Report("EnterGame", {}), R"({"eventName":"EnterGame","params":[]})"},
        ReportCase{
            Report("e_params1", {{"a", "xparams1params1"}, {"params1", ""}}),
            R"({"eventName":"e_params","params":[{"paramName":"a","paramValue":"xparamsparams"},)"
            R"({"paramName":"params","paramValue":""}]})"},
        ReportCase{ReportData{}, R"({"eventName":null,"params":null})"}));

// ToJson leaves params1 as it is, unlike ToSendJson, and FromJson reads it back under that key.
TEST(ReportDataTest, PlainJsonKeepsParams1AndReadsBack) {
    ReportData r = Report("ev", {{"k", "v"}});
    std::string json = ToJson(r);
    EXPECT_EQ(json, R"({"eventName":"ev","params1":[{"paramName":"k","paramValue":"v"}]})");
    ReportData back = FromJson<ReportData>(json);
    ASSERT_TRUE(back.params1.has_value());
    ASSERT_EQ(back.params1->size(), 1u);
    EXPECT_EQ(back.params1->at(0).paramValue, "v");
}

}  // namespace
}  // namespace SDK
