// The product's transport: a few worker threads, each driving a libcurl multi handle
// with its own connection pool. A transfer goes to the least busy worker (the first
// among equals), so requests made one after another reuse one keep-alive connection,
// while large bodies in flight together are received, written and digested on several
// cores. On https it speaks HTTP/2 where the server offers it (ALPN): the requests a
// worker carries to one host are streams of one connection, and a burst of them waits
// for that connection rather than open one each. Plain http is HTTP/1.1. Standard TLS
// validation is always on.
#pragma once
#include <cstdint>
#include <memory>

#include "platform/http/Transport.h"

namespace plat::http {

class CurlTransport : public Transport {
public:
    // `workers` 0: DefaultWorkers().
    explicit CurlTransport(unsigned workers = 0);
    // Half the cores, at least 1 and at most 4.
    static unsigned DefaultWorkers();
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
