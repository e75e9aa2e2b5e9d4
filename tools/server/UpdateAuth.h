// Checks the signed query of the update route: signature, expiry, one-time nonce and
// the second proof value ("ngister") that the app's Java side computes.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ClaimLimiter.h"
#include "NonceStore.h"
#include "ServerConfig.h"

namespace refserver {

using QueryParams = std::multimap<std::string, std::string>;

// The text the client signs: route, version name, channel name, device id, expiry and
// nonce joined by blanks, then the signing suffix (which brings its own leading blank).
std::string SignatureInput(const std::string& route, const std::string& versionName,
                           const std::string& channelName, const std::string& deviceId,
                           const std::string& expiry, const std::string& nonce,
                           const std::string& suffix);
// MD5 Base64 of the input with "/" -> "_" and every "=" removed (22 characters).
std::string Signature(const std::string& input);

// The query's values the proof covers after route, et and nonce, in the order the client
// writes them: every parameter of the query except the two proofs themselves.
inline constexpr const char* kProofKeys[] = {
    "version_name", "channel_name", "box_pkg_name", "ii",          "idfa",     "oaid",
    "mac_addr",     "wifi_mac_addr", "os_version",  "phone_model", "phone_brand", "device_id",
    "platform",     "user_id",      "yid",          "game_version", "base_version"};

// The message the Java side's HMAC covers: "kavri-ngister-3\n", then each field as
// "<byte length>:<value>\n", so no value can shift into another. `fields` are route, et,
// nonce and the values of kProofKeys.
std::string NgisterMessage(const std::vector<std::string>& fields);
// The fields as the query of `params` carries them (a parameter left out counts as empty).
std::vector<std::string> ProofFieldsOf(const QueryParams& params, const std::string& route);

// The answer key's signature of an update-route answer travels in this header, as
// "t=<server time, Unix seconds>; sig=<standard Base64 of the 64-byte Ed25519 signature>".
inline constexpr const char* kAnswerSignatureHeader = "X-Answer-Signature";
// What it signs: "kavri-answer-1\n", then the request's nonce, the server time (decimal)
// and the answer body's bytes, each as "<byte length>:<value>\n".
std::string AnswerMessage(std::string_view nonce, int64_t serverTime, std::string_view body);

// A nonce as the shell draws it: 36 lowercase characters, a version-4 UUID's text form.
bool IsNonceForm(const std::string& nonce);

// What identifies one request under its nonce: the route and every parameter with its
// value, each length-prefixed, hashed (32 hex digits).
std::string RequestDigest(const QueryParams& params, const std::string& route);

struct Verdict {
    enum Kind { Accepted, Refused, Clock, Limited } kind = Refused;
    std::string detail;  // for the server's log only
    // Accepted as the same request seen before under its nonce (a retry): it gets the
    // same answer but is not another launch.
    bool repeat = false;
    int64_t retryAfter = 0;  // Limited: seconds until the limits' window ends
};

class UpdateAuth {
public:
    // `skewSeconds` widens the accepted expiry on both sides: from now - skew to
    // now + lifetime + skew.
    UpdateAuth(Secrets secrets, int64_t lifetimeSeconds, int64_t skewSeconds, bool checkNgister,
               std::shared_ptr<NonceStore> nonces);

    // Accepted uses up the nonce for every other request, and so does a refusal for an
    // expiry too far ahead (the window would reach it later); one for an expiry already
    // past does not need to. The same request again gets the same verdict.
    // `address` is the client's, for the per-address limit.
    Verdict Verify(const QueryParams& params, const std::string& route, int64_t nowSeconds,
                   const std::string& address = {});
    // Past these limits a proven query is answered Limited before its nonce is claimed.
    void SetLimiter(std::shared_ptr<ClaimLimiter> limiter) { limiter_ = std::move(limiter); }

private:
    Secrets secrets_;
    int64_t lifetime_;
    int64_t skew_;
    bool checkNgister_;
    std::shared_ptr<NonceStore> nonces_;
    std::shared_ptr<ClaimLimiter> limiter_;
};

}  // namespace refserver
