// An HTTP(S) server whose connections cannot be held open or grown by a slow or hostile
// client. One event thread reads every connection's request (and the TLS handshake)
// without blocking, under a total time for the head and one for the body (a client that
// trickles a byte at a time cannot stretch them), with the request line, the header
// lines, the head and the body bounded and a limit of connections per client address.
// Only a request that has arrived whole goes to a worker thread, where the library
// parses, routes and answers it; a kept-alive connection then goes back to the event
// thread to wait. So a slow client holds a connection and a little memory, never a
// worker, and normal requests are answered however many slow ones there are.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace refserver {

struct ConnectionLimits {
    std::chrono::milliseconds headerTime{10000};  // first byte of a request to its blank line
    std::chrono::milliseconds bodyTime{30000};    // blank line to the last byte of the body
    std::chrono::milliseconds idleTime{10000};    // keep-alive wait for the next request
    size_t maxRequestLine = 8192;                 // longer: 414
    size_t maxHeaderCount = 100;                  // more lines: 431
    size_t maxHeaderBytes = 16384;                // a larger head: 431
    size_t maxBody = 1 << 20;                     // a larger declared body: 413
    size_t maxConnectionsPerAddress = 256;        // more open at once: 503; 0: no limit
};

// TLS for a GuardedServer: the certificate chain and key files (PEM).
struct TlsFiles {
    std::string certPath, keyPath;
};

class GuardedServer : public httplib::Server {
public:
    // `workers`: threads that answer whole requests. `tls`: HTTPS when given; throws
    // std::runtime_error when the certificate or key cannot be loaded.
    GuardedServer(ConnectionLimits limits, size_t workers, const TlsFiles* tls = nullptr);
    ~GuardedServer() override;
    const ConnectionLimits& limits() const { return limits_; }
    // After binding: a listen queue of `backlog` (the library's is 5, which drops
    // connections a proxy opens in a burst).
    void SetListenBacklog(int backlog);
    // Counts every accepted connection in `counter` (which must outlive the server).
    void CountConnections(std::atomic<uint64_t>* counter);
    // Serves until Stop() or Drain() (blocks the calling thread), then waits for the
    // connections still open: all of them after Drain(), none after Stop().
    void Serve();
    // Stops accepting; a request in flight (arriving or being answered) is answered in
    // full and its connection closed, an idle kept-alive connection is closed at once.
    void Drain();
    // Closes every connection as soon as it is not being answered.
    void Stop();

    class Reactor;

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
    std::atomic<bool> draining_{false};
    std::unique_ptr<Reactor> reactor_;
};

}  // namespace refserver
