/*
 * Picks the transport for requests: the one set through SetTransport, or else a shared curl
 * transport. ScopedTransport swaps one in and puts the earlier one back when it ends, so nested
 * scopes must end in reverse order.
 */
#include "platform/http/Transport.h"

#include <mutex>

#include "platform/http/CurlTransport.h"

namespace plat::http {
namespace {
std::mutex g_mutex;
std::shared_ptr<Transport> g_installed;

std::shared_ptr<Transport> DefaultTransport() {
    // Created on first use and kept for the process: one connection pool.
    static std::shared_ptr<Transport> curl = std::make_shared<CurlTransport>();
    return curl;
}
}  // namespace

std::shared_ptr<Transport> InstalledTransportOrNull() {
    std::lock_guard lock(g_mutex);
    return g_installed;
}

std::shared_ptr<Transport> CurrentTransport() {
    {
        std::lock_guard lock(g_mutex);
        if (g_installed) return g_installed;
    }
    // Called after the lock is released, so building the curl transport does not hold up other
    // users of g_mutex.
    return DefaultTransport();
}

void SetTransport(std::shared_ptr<Transport> transport) {
    std::lock_guard lock(g_mutex);
    g_installed = std::move(transport);
}

ScopedTransport::ScopedTransport(std::shared_ptr<Transport> transport)
    : previous_(InstalledTransportOrNull()) {
    SetTransport(std::move(transport));
}

ScopedTransport::~ScopedTransport() {
    SetTransport(std::move(previous_));
}

}  // namespace plat::http
