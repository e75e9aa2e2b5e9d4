// The product's transport: one libcurl multi handle driven by one worker thread, so the
// whole process shares one connection pool (sequential requests to a host reuse one
// keep-alive connection). Standard TLS validation is always on.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/http/Transport.h"

namespace plat::http {

class CurlTransport : public Transport {
public:
    CurlTransport();
    ~CurlTransport() override;

    void Start(std::shared_ptr<Transfer> transfer) override;
    void Cancel(const std::shared_ptr<Transfer>& transfer) override;

    // New connections opened by finished transfers so far (diagnostics, benchmarks).
    uint64_t connectionsOpened() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plat::http
