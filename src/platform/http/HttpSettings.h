// Process-wide settings of the HTTP client. Each request takes a copy when it is sent.
#pragma once
#include <string>

namespace plat::http {

struct HttpSettings {
    // Extra trusted root certificates (PEM file) added to the platform's own, for private
    // CDNs and tests. Empty: the platform's roots only. Validation stays on either way.
    std::string caBundlePath;
    // Connecting (DNS, TCP and TLS handshake) may take at most this long.
    long connectTimeoutSeconds = 15;
    // A transfer that receives no byte for this long ends with a connection error.
    long stallSeconds = 30;

    static HttpSettings Current();
    // Values of 0 or less for the two limits are refused (std::invalid_argument): the
    // client never waits forever.
    static void Set(HttpSettings settings);
};

}  // namespace plat::http
