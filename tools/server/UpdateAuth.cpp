#include "UpdateAuth.h"

#include <charconv>
#include <vector>

#include "Crypto.h"

namespace refserver {
namespace {

constexpr size_t kMaxDeviceId = 128;

// Returns the first value under the key. An absent parameter gives nullopt, while one present but
// empty gives an empty string.
std::optional<std::string> Param(const QueryParams& p, const std::string& key) {
    auto it = p.find(key);
    if (it == p.end()) return std::nullopt;
    return it->second;
}

bool IsQueryKey(const std::string& key) {
    for (const char* k : kProofKeys)
        if (key == k) return true;
    return key == "nonce_str" || key == "et" || key == "sign" || key == "ngister";
}

Verdict Refuse(std::string detail) {
    return Verdict{Verdict::Refused, std::move(detail)};
}

}  // namespace

std::string SignatureInput(const std::string& route, const std::string& versionName,
                           const std::string& channelName, const std::string& deviceId,
                           const std::string& expiry, const std::string& nonce,
                           const std::string& suffix) {
    // An empty field still keeps its blanks, so an empty channel leaves two in a row. Nothing is
    // put between nonce and suffix.
    return route + " " + versionName + " " + channelName + " " + deviceId + " " + expiry + " " +
           nonce + suffix;
}

std::string Signature(const std::string& input) {
    std::string out;
    // The 16 digest bytes make 24 Base64 characters, of which the last two are "=" padding.
    for (char c : Md5Base64(input)) {
        if (c == '=') continue;
        out.push_back(c == '/' ? '_' : c);
    }
    return out;
}

std::string NgisterMessage(const std::vector<std::string>& fields) {
    std::string m = "kavri-ngister-3\n";
    for (const std::string& v : fields) m += std::to_string(v.size()) + ":" + v + "\n";
    return m;
}

std::vector<std::string> ProofFieldsOf(const QueryParams& params, const std::string& route) {
    std::vector<std::string> f = {route, Param(params, "et").value_or(""),
                                  Param(params, "nonce_str").value_or("")};
    for (const char* key : kProofKeys) f.push_back(Param(params, key).value_or(""));
    return f;
}

std::string RequestDigest(const QueryParams& params, const std::string& route) {
    std::string text = std::to_string(route.size()) + ":" + route + "\n";
    for (const auto& [key, value] : params)  // in key order, whatever order they came in
        text += std::to_string(key.size()) + ":" + key + "=" + std::to_string(value.size()) +
                ":" + value + "\n";
    return Sha256Hex(text).substr(0, 32);
}

std::string AnswerMessage(std::string_view nonce, int64_t serverTime, std::string_view body) {
    std::string m = "kavri-answer-1\n";
    const std::string time = std::to_string(serverTime);
    for (std::string_view v : {nonce, std::string_view(time), body})
        m.append(std::to_string(v.size())).append(":").append(v).append("\n");
    return m;
}

bool IsNonceForm(const std::string& n) {
    if (n.size() != 36) return false;
    for (size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        // The dashes split the text into groups of 8, 4, 4, 4 and 12. A dash anywhere else fails,
        // as does a missing one. Index 14 then holds the version digit and index 19 the variant.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return n[14] == '4' && (n[19] == '8' || n[19] == '9' || n[19] == 'a' || n[19] == 'b');
}

// With a null store the object makes its own in-memory one, so `nonces_` is never null. Replicas
// share used nonces only if given a common store.
UpdateAuth::UpdateAuth(Secrets secrets, int64_t lifetimeSeconds, int64_t skewSeconds,
                       bool checkNgister, std::shared_ptr<NonceStore> nonces)
    : secrets_(std::move(secrets)),
      lifetime_(lifetimeSeconds),
      skew_(skewSeconds),
      checkNgister_(checkNgister),
      nonces_(nonces ? std::move(nonces) : std::make_shared<MemoryNonceStore>()) {}

Verdict UpdateAuth::Verify(const QueryParams& params, const std::string& route, int64_t now,
                           const std::string& address) {
    for (const char* key : {"device_id", "nonce_str", "et", "sign", "ngister"}) {
        if (!Param(params, key)) return Refuse(std::string("missing parameter ") + key);
    }
    for (const auto& [key, value] : params) {
        if (params.count(key) > 1) return Refuse("repeated parameter " + key);
        // Nothing may ride along outside the proof.
        if (!IsQueryKey(key)) return Refuse("unknown parameter " + key);
    }
    std::string deviceId = *Param(params, "device_id");
    std::string nonce = *Param(params, "nonce_str");
    std::string et = *Param(params, "et");
    std::string sign = *Param(params, "sign");
    std::string ngister = *Param(params, "ngister");
    if (deviceId.empty() || deviceId.size() > kMaxDeviceId)
        return Refuse("device_id empty or longer than 128 bytes");
    if (!IsNonceForm(nonce)) return Refuse("nonce_str is not a version-4 UUID text");

    int64_t expiry = 0;
    auto [end, ec] = std::from_chars(et.data(), et.data() + et.size(), expiry);
    if (ec != std::errc() || end != et.data() + et.size() || et.empty() || et[0] == '+')
        return Refuse("et is not a whole number");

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
    if (!signOk) return Refuse("bad signature");

    if (checkNgister_ && !SafeEquals(HmacSha256Hex(secrets_.ngisterKey,
                                                   NgisterMessage(ProofFieldsOf(params, route))),
                                     ngister))
        return Refuse("bad ngister");

    // Only a request that proved itself learns that its clock is off. One already past
    // the window never comes back into it, so its nonce need not be kept.
    if (expiry < now - skew_)
        return Verdict{Verdict::Clock, "expired: et " + et + " is " +
                                           std::to_string(now - expiry) + " s in the past"};

    // Remembered until the request could no longer be accepted anyway, also when it is
    // refused for being ahead: the window moves towards its expiry, and a replay then
    // must not find the nonce unused. Such a refusal is kept under a digest of its own,
    // so the same query sent again once the window reaches it is not its repeat.
    if (limiter_) {
        if (int64_t wait = limiter_->Admit(deviceId, address, now))
            return Verdict{Verdict::Limited, "too many queries from device " + deviceId +
                                                 " or address " + address,
                           false, wait};
    }
    bool ahead = expiry > now + lifetime_ + skew_;
    std::string digest = RequestDigest(params, route);
    ClaimResult claim =
        nonces_->Claim(deviceId, nonce, ahead ? "ahead:" + digest : digest, expiry + skew_, now);
    if (claim == ClaimResult::Conflict) return Refuse("nonce already used");
    if (ahead)
        return Verdict{Verdict::Clock, "et " + et + " is " + std::to_string(expiry - now) +
                                           " s ahead (at most " +
                                           std::to_string(lifetime_ + skew_) + ")"};
    return Verdict{Verdict::Accepted, {}, claim == ClaimResult::Repeat};
}

}  // namespace refserver
