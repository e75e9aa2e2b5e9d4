// Per-request hook into the TLS certificate check.
//
// Contract: the standard validation (chain to a trusted root, validity period, host
// name) always runs. A handler attached to a request is consulted once per new TLS
// connection with the server's leaf certificate; the connection proceeds only when the
// standard validation passed AND the handler returned true, so a handler can refuse a
// certificate but never rescue one. A request with a handler always opens its own
// connection (no reuse, no TLS session resumption), so the handler sees every request.
//
// Threads: ValidateCertificate runs on the HTTP client's own thread, during the
// handshake. It must not touch engine or scene state.
#pragma once
#include <cstdint>
#include <vector>

namespace plat::http {

class CertificateHandler {
public:
    virtual ~CertificateHandler() = default;
    // `certificateData`: the server's certificate, DER encoded. true lets the connection
    // proceed; false makes the request end with a connection error.
    virtual bool ValidateCertificate(const std::vector<uint8_t>& certificateData) = 0;

protected:
    // The verdict of the standard validation for the certificate being checked.
    // Meaningful only inside ValidateCertificate (false elsewhere).
    static bool StandardVerdict();
};

namespace detail {
// Set by a transport around the call of ValidateCertificate (thread-local).
class StandardVerdictScope {
public:
    explicit StandardVerdictScope(bool verdict);
    ~StandardVerdictScope();
    StandardVerdictScope(const StandardVerdictScope&) = delete;
    StandardVerdictScope& operator=(const StandardVerdictScope&) = delete;

private:
    bool previous_;
};
}  // namespace detail

}  // namespace plat::http
