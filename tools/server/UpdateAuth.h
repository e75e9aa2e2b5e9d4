// Checks the signed query of the update route: signature, expiry, one-time nonce and
// the second proof value ("ngister") that the app's Java side computes.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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
// The message the Java side's HMAC covers.
std::string NgisterMessage(const std::string& route, const std::string& expiry,
                           const std::string& nonce);

class UpdateAuth {
public:
    UpdateAuth(Secrets secrets, int64_t lifetimeSeconds, int64_t skewSeconds, bool checkNgister);

    // Empty when the request is accepted (its nonce is then used up), else a short reason.
    std::optional<std::string> Verify(const QueryParams& params, const std::string& route,
                                      int64_t nowSeconds);

private:
    Secrets secrets_;
    int64_t lifetime_;
    int64_t skew_;
    bool checkNgister_;
    std::mutex mutex_;
    std::map<std::string, int64_t> seenNonces_;  // nonce -> its expiry
};

}  // namespace refserver
