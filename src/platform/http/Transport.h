// The layer that carries web requests: libcurl in the product (CurlTransport), a scripted
// fake in unit tests (FakeTransport). One transport serves the whole process.
#pragma once
#include <memory>

#include "platform/http/Transfer.h"

namespace plat::http {

class Transport {
public:
    virtual ~Transport() = default;
    // Starts carrying the transfer (see Transfer.h for the contract). The libcurl transport
    // takes it from any thread (a lane starts waiting transfers from the thread that ended
    // one, a BodyFetch from its owner's); a scripted one is called on the main thread only,
    // where it completes its transfers.
    virtual void Start(std::shared_ptr<Transfer> transfer) = 0;
    // The owner no longer wants the transfer; it need not complete. Threads as Start.
    virtual void Cancel(const std::shared_ptr<Transfer>& transfer) = 0;
    // Main thread, at the start of every delivery (once per frame), before the finished
    // transfers are handed over. Scripted transports complete due transfers here.
    virtual void Poll() {}
};

// The process-wide transport; the libcurl one unless another was installed.
std::shared_ptr<Transport> CurrentTransport();
// Installs `transport` (nullptr: back to libcurl). Main thread, with no request in flight.
void SetTransport(std::shared_ptr<Transport> transport);

// Installs a transport for the lifetime of the object and restores the previous one.
class ScopedTransport {
public:
    explicit ScopedTransport(std::shared_ptr<Transport> transport);
    ~ScopedTransport();
    ScopedTransport(const ScopedTransport&) = delete;
    ScopedTransport& operator=(const ScopedTransport&) = delete;

private:
    std::shared_ptr<Transport> previous_;
};

}  // namespace plat::http
