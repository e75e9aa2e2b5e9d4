#include "UpdateAuth.h"

#include <charconv>
#include <vector>

#include "Crypto.h"

namespace refserver {
namespace {

std::optional<std::string> Param(const QueryParams& p, const std::string& key) {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    return it->second;
}

}  // namespace

std::string SignatureInput(const std::string& route, const std::string& versionName,
                           const std::string& channelName, const std::string& deviceId,
                           const std::string& expiry, const std::string& nonce,
                           const std::string& suffix) {
    return route + " " + versionName + " " + channelName + " " + deviceId + " " + expiry + " " +
           nonce + suffix;
}

std::string Signature(const std::string& input) {
    std::string out;
    for (char c : Md5Base64(input)) {
        if (c == '=') continue;
        out.push_back(c == '/' ? '_' : c);
    }
    return out;
}

std::string NgisterMessage(const std::string& route, const std::string& expiry,
                           const std::string& nonce) {
    return route + "\n" + expiry + "\n" + nonce;
}

UpdateAuth::UpdateAuth(Secrets secrets, int64_t lifetimeSeconds, int64_t skewSeconds,
                       bool checkNgister)
    : secrets_(std::move(secrets)),
      lifetime_(lifetimeSeconds),
      skew_(skewSeconds),
      checkNgister_(checkNgister) {}

std::optional<std::string> UpdateAuth::Verify(const QueryParams& params, const std::string& route,
                                              int64_t now) {
    for (const char* key : {"device_id", "nonce_str", "et", "sign", "ngister"}) {
        if (!Param(params, key)) return std::string("missing parameter ") + key;
    }
    for (const auto& [key, value] : params) {
        if (params.count(key) > 1) return "repeated parameter " + key;
    }
    std::string deviceId = *Param(params, "device_id");
    std::string nonce = *Param(params, "nonce_str");
    std::string et = *Param(params, "et");
    std::string sign = *Param(params, "sign");
    std::string ngister = *Param(params, "ngister");
    if (deviceId.empty() || nonce.empty()) return std::string("empty device_id or nonce_str");

    int64_t expiry = 0;
    auto [end, ec] = std::from_chars(et.data(), et.data() + et.size(), expiry);
    if (ec != std::errc() || end != et.data() + et.size() || et.empty() || et[0] == '+')
        return std::string("et is not a whole number");
    if (expiry < now) return std::string("expired (et in the past)");
    if (expiry > now + lifetime_ + skew_) return std::string("et too far ahead");

    // The query leaves out an empty version name and writes "web" for an empty channel,
    // while the signature takes them as the client record holds them; accept each reading.
    std::vector<std::string> versions, channels;
    if (auto v = Param(params, "version_name"); v && !v->empty())
        versions = {*v};
    else
        versions = {"null", ""};
    std::string channel = Param(params, "channel_name").value_or("web");
    channels = {channel};
    if (channel == "web") channels.push_back("");

    bool signOk = false;
    for (const auto& v : versions)
        for (const auto& c : channels)
            if (SafeEquals(Signature(SignatureInput(route, v, c, deviceId, et, nonce,
                                                    secrets_.signSuffix)),
                           sign))
                signOk = true;
    if (!signOk) return std::string("bad signature");

    if (checkNgister_ &&
        !SafeEquals(HmacSha256Hex(secrets_.ngisterKey, NgisterMessage(route, et, nonce)), ngister))
        return std::string("bad ngister");

    std::lock_guard lock(mutex_);
    for (auto it = seenNonces_.begin(); it != seenNonces_.end();) {
        if (it->second < now)
            it = seenNonces_.erase(it);
        else
            ++it;
    }
    if (seenNonces_.count(nonce)) return std::string("nonce already used");
    seenNonces_[nonce] = expiry;
    return std::nullopt;
}

}  // namespace refserver
