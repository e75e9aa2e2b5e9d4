/*
 * Builds request addresses and signs their query. GetUrl goes through GetSignUrl and
 * GetCommonUrlData, which picks an expiry and a nonce, to BuildQuery, which gathers client, player
 * and version values and appends the signature and the Java side's proof. Init supplies the client
 * info this needs, so it comes before any signed request. The expiry rests on a clock and an
 * offset kept in NetContext, so a correction applies to every NetUrl object.
 */
#include "net/NetUrl.h"

#include <chrono>
#include <vector>

#include "BuildSettings.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "net/GameTools.h"
#include "net/NetContext.h"
#include "platform/engine/Crypto.h"
#include "platform/http/UrlEscape.h"
#include "platform/json/Value.h"
#include "sdk/ClientInfo.h"
#include "sdk/SdkMgr.h"

namespace Kavri::Url {
namespace {

using plat::http::EscapeDataString;

// Returns a reference so that SetClockForTests can assign through it.
std::function<int64_t()>& Clock() {
    return NetContext::Process().clock;
}

int64_t& Offset() {
    return NetContext::Process().clockOffset;
}

int64_t DeviceSeconds() {
    if (Clock()) return Clock()();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool Empty(const std::optional<std::string>& v) {
    return !v || v->empty();
}

// One value of the query before the nonce: what the query carries under `key` (a default
// applied), and whether an empty one is left out of the query rather than sent empty.
struct QueryValue {
    const char* key;
    std::string value;
    bool leftOutWhenEmpty;
};

// Treats an absent value and an empty one alike: both drop the parameter from the query.
QueryValue Optional(const char* key, const std::optional<std::string>& v) {
    return {key, v.value_or(""), true};
}

// An empty value takes the fallback just as an absent one does, so channel_name "" is sent as
// "web".
QueryValue WithDefault(const char* key, const std::optional<std::string>& v,
                       const char* fallback) {
    return {key, Empty(v) ? std::string(fallback) : *v, false};
}

// Keeps the parameter even without a value: with no uid the query carries "user_id=".
QueryValue Always(const char* key, const std::optional<std::string>& v) {
    return {key, v.value_or(""), false};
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

// Without client info the query comes back empty and the route is returned bare, with no "?". The
// route should carry no query of its own, since the "?" is added here.
std::string NetUrl::GetSignUrl(const std::string& baseCmdUrl, bool isUseSign) {
    if (!isUseSign) return baseCmdUrl;
    std::string query = GetCommonUrlData(baseCmdUrl);
    if (query.empty()) return baseCmdUrl;
    return baseCmdUrl + "?" + query;
}

// The region is appended after the query is built, so it is not an input to Sign. An unknown
// country is sent as an empty region.
std::string NetUrl::GetRegionUrl(const std::string& regionUrl, const std::string& baseCmdUrl) {
    std::string query = GetCommonUrlData(baseCmdUrl);
    auto country = SDK::SdkMgr::Instance().GetRealCountry();
    return regionUrl + baseCmdUrl + "?" + query +
           "&region=" + EscapeDataString(country.value_or(""));
}

std::string NetUrl::GetCommonUrlData(const std::string& requestRoute) {
    // TimeUtil's local-epoch count is shifted by the daylight-saving difference, and
    // the servers compare "et" with real time; so the expiry counts Unix seconds.
    int64_t expiry = NowSeconds() + kLifetimeSeconds;
    // A fresh nonce for each call makes two requests for the same route in the same second differ
    // in their signatures.
    std::string nonce = Kavri::Tools::GameTools::GenerateUUID();
    return BuildQuery(requestRoute, expiry, nonce);
}

// Passing an empty function brings the system clock back; the offset is left as it is.
void NetUrl::SetClockForTests(std::function<int64_t()> now) {
    Clock() = std::move(now);
}

int64_t NetUrl::NowSeconds() {
    return DeviceSeconds() + Offset();
}

void NetUrl::CorrectClock(int64_t serverSeconds) {
    // Measured against the raw device clock rather than NowSeconds, so a second correction
    // replaces the first instead of adding to it. With the server at 1000 and the device at 940
    // the offset is 60, and the log reports the device as -60 s off.
    int64_t offset = serverSeconds - DeviceSeconds();
    Offset() = offset;
    Game::Debug::LogWarning("NetUrl: the device clock is " + std::to_string(-offset) +
                            " s off the server's; signing with the server's time from now on");
}

int64_t NetUrl::ClockOffset() {
    return Offset();
}

void NetUrl::ResetClockCorrectionForTests() {
    Offset() = 0;
}

// Yields a time only for status 403 with a JSON object such as
// {"reason":"clock","server_time":1000}, which gives 1000. Another reason, a time that is not an
// integer or a body that fails to parse gives nullopt, so other refusals never move the clock.
std::optional<int64_t> NetUrl::ServerTimeOfClockRefusal(long status, const std::string& body) {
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

// Starts with "&", so it can only follow a query that already has a parameter.
std::string NetUrl::DeviceIdFragment() {
    return "&device_id=" + EscapeDataString(SDK::SdkMgr::Instance().GetDeviceId());
}

// Dereferences clientInfo_ unchecked; BuildQuery returns early when it is missing. The device id
// is passed in so that the signature and the query use the same reading.
std::string NetUrl::Sign(const std::string& route, int64_t expiry, const std::string& nonce,
                         const std::string& deviceId) {
    const SDK::ClientInfo& c = *clientInfo_;
    // The parts are joined by single spaces, but the suffix follows the nonce directly. An absent
    // version is signed as the word "null", although the query then omits it.
    std::string input = route + " " + c.version_name.value_or("null") + " " +
                        c.channel_name.value_or("web") + " " + deviceId + " " +
                        std::to_string(expiry) + " " + nonce +
                        std::string(BuildSettings::SignSuffix);
    std::string sign;
    const auto digest = plat::engine::Md5Of(input);
    // The 16-byte digest encodes to 24 characters, two of them "=" padding, so the signature has
    // 22. A "+" stays and is left to the escaping in BuildQuery.
    for (char ch : plat::engine::Base64Encode(digest.data(), digest.size())) {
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

    // The order of this table sets both the order of the query and the order of the proof's
    // values.
    const QueryValue values[] = {
        Optional("version_name", c.version_name),
        WithDefault("channel_name", c.channel_name, "web"),
        Optional("box_pkg_name", c.box_pkg_name),
        Optional("ii", c.ii),
        Optional("idfa", c.idfa),
        Optional("oaid", c.oaid),
        Optional("mac_addr", c.mac_addr),
        Optional("wifi_mac_addr", c.wifi_mac_addr),
        Optional("os_version", c.os_version),
        Optional("phone_model", c.phone_model),
        Optional("phone_brand", c.phone_brand),
        {"device_id", deviceId, false},
        WithDefault("platform", c.platform, "android"),
        Always("user_id", uid_),
        Always("yid", yid_),
        Always("game_version", Game::GameDefine::resVersion),
        Always("base_version", Game::GameDefine::baseVersion),
    };
    std::string q;
    // The Java side's proof covers every value as the query carries it, so none can be
    // changed after signing (a left-out one counts as empty).
    std::vector<std::string> proofValues;
    for (const QueryValue& v : values) {
        // Added before the skip below and unescaped, so the proof gets 17 values in fixed
        // positions whichever parameters are left out.
        proofValues.push_back(v.value);
        if (v.leftOutWhenEmpty && v.value.empty()) continue;
        if (&v != &values[0]) q += "&";  // only the first fragment has none
        q += std::string(v.key) + "=" + EscapeDataString(v.value);
    }
    q += "&nonce_str=" + EscapeDataString(nonce);
    q += "&et=" + et;
    q += "&sign=" + EscapeDataString(Sign(route, expiry, nonce, deviceId));
    // Uses the same route, expiry and nonce as Sign, so both cover one request. When no proof is
    // returned the parameter is still sent, empty.
    q += "&ngister=" + EscapeDataString(sdk.GetQueryNgister(route, expiry, nonce, proofValues).value_or(""));
    Game::Debug::Log("RequestParameter: " + q);
    return q;
}

}  // namespace Kavri::Url
