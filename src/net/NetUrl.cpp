/*
 * Puts together request URLs whose query describes the client and carries an expiry, a nonce and a
 * signature. GetUrl and GetRegionUrl both reach GetCommonUrlData, which picks the expiry and nonce
 * and hands them to BuildQuery for the fragments and the signature. Init must come first, as
 * BuildQuery returns an empty query without a client record. The clock override and the server
 * correction are process-wide, shared by all NetUrl objects, while the client record and player
 * ids belong to each object.
 */
#include "net/NetUrl.h"

#include <chrono>

#include "BuildSettings.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "net/GameTools.h"
#include "platform/engine/Crypto.h"
#include "platform/http/UrlEscape.h"
#include "platform/json/Value.h"
#include "sdk/ClientInfo.h"
#include "sdk/SdkMgr.h"

namespace Kavri::Url {
namespace {

using plat::http::EscapeDataString;

std::function<int64_t()>& Clock() {
    static std::function<int64_t()> clock;
    return clock;
}

// Main thread only, like everything that signs.
int64_t& Offset() {
    // Seconds added to the device's clock: positive when the device is behind the server.
    static int64_t offset = 0;
    return offset;
}

// The device's time without the correction. CorrectClock measures against this, so a later
// correction replaces the earlier one instead of adding to it.
int64_t DeviceSeconds() {
    if (Clock()) return Clock()();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Empty(const std::optional<std::string>& v) {
    return !v || v->empty();
}

// "&key=value" when the value is present and not empty, else nothing.
std::string Optional(const char* key, const std::optional<std::string>& v) {
    if (Empty(v)) return {};
    return std::string(key) + EscapeDataString(*v);
}

// "&key=value" with `fallback` for an empty or absent value.
std::string WithDefault(const char* key, const std::optional<std::string>& v,
                        const char* fallback) {
    return std::string(key) + EscapeDataString(Empty(v) ? std::string(fallback) : *v);
}

// "&key=value", the key kept with an empty value when there is none.
std::string Always(const char* key, const std::optional<std::string>& v) {
    return std::string(key) + EscapeDataString(v.value_or(""));
}

}  // namespace

NetUrl::NetUrl() = default;

void NetUrl::Init() {
    clientInfo_ = SDK::SdkMgr::Instance().GetClientInfo();
}

void NetUrl::SetPlayerInfo(std::string uid, std::string yid) {
    uid_ = std::move(uid);
    yid_ = std::move(yid);
}

std::string NetUrl::GetUrl(const std::string& baseCmdUrl, bool isUseSign) {
    return Game::GameDefine::ServerURL() + GetSignUrl(baseCmdUrl, isUseSign);
}

std::string NetUrl::GetSignUrl(const std::string& baseCmdUrl, bool isUseSign) {
    if (!isUseSign) return baseCmdUrl;
    std::string query = GetCommonUrlData(baseCmdUrl);
    // An empty query means there is no client record yet; the route then goes out bare, without a
    // dangling "?".
    if (query.empty()) return baseCmdUrl;
    return baseCmdUrl + "?" + query;
}

std::string NetUrl::GetRegionUrl(const std::string& regionUrl, const std::string& baseCmdUrl) {
    // Only the route is signed, not regionUrl, so the signature does not depend on which region's
    // base URL is used.
    std::string query = GetCommonUrlData(baseCmdUrl);
    auto country = SDK::SdkMgr::Instance().GetRealCountry();
    return regionUrl + baseCmdUrl + "?" + query +
           "&region=" + EscapeDataString(country.value_or(""));
}

std::string NetUrl::GetCommonUrlData(const std::string& requestRoute) {
    // TimeUtil's local-epoch count is shifted by the daylight-saving difference, and
    // the servers compare "et" with real time; so the expiry counts Unix seconds.
    int64_t expiry = NowSeconds() + kLifetimeSeconds;
    // Each call draws a new nonce and expiry, so two calls for the same route give different
    // queries.
    std::string nonce = Kavri::Tools::GameTools::GenerateUUID();
    return BuildQuery(requestRoute, expiry, nonce);
}

void NetUrl::SetClockForTests(std::function<int64_t()> now) {
    Clock() = std::move(now);
}

int64_t NetUrl::NowSeconds() {
    return DeviceSeconds() + Offset();
}

void NetUrl::CorrectClock(int64_t serverSeconds) {
    int64_t offset = serverSeconds - DeviceSeconds();
    Offset() = offset;
    // The sign is turned round to describe the device: a clock 100 s fast gives offset -100 and is
    // logged as 100.
    Game::Debug::LogWarning("NetUrl: the device clock is " + std::to_string(-offset) +
                            " s off the server's; signing with the server's time from now on");
}

int64_t NetUrl::ClockOffset() {
    return Offset();
}

void NetUrl::ResetClockCorrectionForTests() {
    Offset() = 0;
}

std::optional<int64_t> NetUrl::ServerTimeOfClockRefusal(long status, const std::string& body) {
    // Anything other than the exact refusal gives nullopt, including a body that fails to parse or
    // a server_time that is not an integer, so an unrelated 403 leaves the clock alone.
    if (status != 403) return std::nullopt;
    try {
        plat::json::Value v = plat::json::Parse(body);
        if (!v.IsObject()) return std::nullopt;
        const plat::json::Value* reason = v.Find("reason");
        const plat::json::Value* time = v.Find("server_time");
        if (!reason || !reason->IsString() || reason->AsString() != "clock" || !time ||
            !time->IsInt())
            return std::nullopt;
        return time->AsInt();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string NetUrl::DeviceIdFragment() {
    return "&device_id=" + EscapeDataString(SDK::SdkMgr::Instance().GetDeviceId());
}

std::string NetUrl::Sign(const std::string& route, int64_t expiry, const std::string& nonce,
                         const std::string& deviceId) {
    const SDK::ClientInfo& c = *clientInfo_;
    std::string input = route + " " + c.version_name.value_or("null") + " " +
                        c.channel_name.value_or("web") + " " + deviceId + " " +
                        std::to_string(expiry) + " " + nonce +
                        std::string(BuildSettings::SignSuffix);
    std::string sign;
    const auto digest = plat::engine::Md5Of(input);
    for (char ch : plat::engine::Base64Encode(digest.data(), digest.size())) {
        // The 16-byte digest makes 24 Base64 characters, the last two of them "=", so 22 remain.
        if (ch == '=') continue;
        sign.push_back(ch == '/' ? '_' : ch);
    }
    return sign;
}

std::string NetUrl::BuildQuery(const std::string& route, int64_t expiry, const std::string& nonce) {
    if (!clientInfo_) return {};
    const SDK::ClientInfo& c = *clientInfo_;
    auto& sdk = SDK::SdkMgr::Instance();
    std::string deviceId = sdk.GetDeviceId();
    std::string et = std::to_string(expiry);

    std::string q;
    // This fragment alone has no leading "&"; when it is left out, the query begins with
    // "&channel_name=".
    if (!Empty(c.version_name)) q += "version_name=" + EscapeDataString(*c.version_name);
    q += WithDefault("&channel_name=", c.channel_name, "web");
    q += Optional("&box_pkg_name=", c.box_pkg_name);
    q += Optional("&ii=", c.ii);
    q += Optional("&idfa=", c.idfa);
    q += Optional("&oaid=", c.oaid);
    q += Optional("&mac_addr=", c.mac_addr);
    q += Optional("&wifi_mac_addr=", c.wifi_mac_addr);
    q += Optional("&os_version=", c.os_version);
    q += Optional("&phone_model=", c.phone_model);
    q += Optional("&phone_brand=", c.phone_brand);
    q += DeviceIdFragment();
    q += WithDefault("&platform=", c.platform, "android");
    // Until SetPlayerInfo is called both ids are absent, and the keys go out with empty values.
    q += Always("&user_id=", uid_);
    q += Always("&yid=", yid_);
    q += Always("&game_version=", Game::GameDefine::resVersion);
    q += Always("&base_version=", Game::GameDefine::baseVersion);
    q += "&nonce_str=" + EscapeDataString(nonce);
    q += "&et=" + et;
    // The signature and "ngister" must get the same route, expiry and nonce that "et" and
    // "nonce_str" carry, or they would vouch for a different request. Sign's result can hold "+",
    // which is why it is escaped too.
    q += "&sign=" + EscapeDataString(Sign(route, expiry, nonce, deviceId));
    q += Always("&ngister=", sdk.GetNgister(route, expiry, nonce));
    Game::Debug::Log("RequestParameter: " + q);
    return q;
}

}  // namespace Kavri::Url
