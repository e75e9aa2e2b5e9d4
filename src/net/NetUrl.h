// Builds the URLs of the game's server requests: base URL, route and a common query
// string that describes the client, names the player and proves the request (expiry
// "et", one-time nonce, MD5-based "sign", and the Java side's "ngister").
//
// The query string, fragments in this order (a value that is empty or absent: see right):
//   version_name=      clientInfo.version_name          fragment left out
//   &channel_name=     clientInfo.channel_name          "web"
//   &box_pkg_name= &ii= &idfa= &oaid= &mac_addr= &wifi_mac_addr= &os_version=
//   &phone_model= &phone_brand=                          each left out
//   &device_id=        SdkMgr::GetDeviceId()
//   &platform=         clientInfo.platform              "android"
//   &user_id= &yid=    SetPlayerInfo                    key kept, empty value
//   &game_version=     GameDefine::resVersion           key kept, empty value
//   &base_version=     GameDefine::baseVersion          key kept, empty value
//   &nonce_str= &et= &sign= &ngister=
// Every value is percent-encoded (RFC 3986 unreserved characters stay as they are, so
// ordinary values are unchanged), so a value with "&", "=", "+", a blank or UTF-8 cannot
// change the shape of the URL. The signature covers the raw values, which is what the
// server sees after decoding:
//   sign = MD5 Base64 of "route version channel device_id et nonce" + signing suffix,
//          "/" -> "_", every "=" removed (22 characters; "+" stays).
// with version = version_name or "null" when the record has none, channel =
// channel_name or "web" when the record has none (an empty one enters as empty text).
//   ngister = the Java side's proof (SdkMgr::GetQueryNgister) over route, et,
//          nonce and every value before nonce_str as the query carries it (a left-out
//          one empty), so no parameter can be changed after signing.
// Main thread only (it calls the Java side).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace SDK {
struct ClientInfo;
}

namespace Kavri::Url {

class NetUrl {
public:
    NetUrl();
    // Takes the client record from the bridge (SdkMgr::Instance().GetClientInfo()).
    void Init();
    void SetPlayerInfo(std::string uid, std::string yid);

    // GameDefine::ServerURL() + baseCmdUrl, then "?" + query when isUseSign and the
    // query is not empty (it is empty before Init).
    std::string GetUrl(const std::string& baseCmdUrl, bool isUseSign);
    // The same without the server base.
    std::string GetSignUrl(const std::string& baseCmdUrl, bool isUseSign);
    // regionUrl + baseCmdUrl + "?" + query + "&region=" + SdkMgr::GetRealCountry().
    std::string GetRegionUrl(const std::string& regionUrl, const std::string& baseCmdUrl);
    // The query for a new request on `requestRoute`: expiry = now + 300 s (Unix seconds,
    // the servers' clock), a new nonce.
    std::string GetCommonUrlData(const std::string& requestRoute);
    // The query for a given expiry and nonce (what GetCommonUrlData builds); "" before Init.
    std::string BuildQuery(const std::string& route, int64_t expiry, const std::string& nonce);

    const std::shared_ptr<SDK::ClientInfo>& clientInfo() const { return clientInfo_; }
    const std::optional<std::string>& uid() const { return uid_; }
    const std::optional<std::string>& yid() const { return yid_; }

    static constexpr int64_t kLifetimeSeconds = 300;
    // Seconds since 1970-01-01 00:00 UTC as the servers count them: the device's clock
    // plus the correction learnt from a server (0 until then); both are the process
    // NetContext's. Tests may pin the device's clock; an empty function restores the
    // system clock.
    static void SetClockForTests(std::function<int64_t()> now);
    static int64_t NowSeconds();

    // A device whose clock is off has every signed request refused. When a server says
    // so, with its own time, the signing clock follows that time for the rest of the
    // process. Logs the correction.
    static void CorrectClock(int64_t serverSeconds);
    static int64_t ClockOffset();
    static void ResetClockCorrectionForTests();
    // The server's time when an answer is a refusal for the clock: status 403 with a
    // JSON object {"reason":"clock","server_time":<seconds>}; nothing otherwise.
    static std::optional<int64_t> ServerTimeOfClockRefusal(long status, const std::string& body);

private:
    std::string DeviceIdFragment();
    std::string Sign(const std::string& route, int64_t expiry, const std::string& nonce,
                     const std::string& deviceId);

    std::shared_ptr<SDK::ClientInfo> clientInfo_;
    std::optional<std::string> uid_;
    std::optional<std::string> yid_;
};

}  // namespace Kavri::Url
