// An HTTP server whose connections cannot be held open or grown by a slow or hostile
// client: every request has a total time for its head and one for its body (a client
// that trickles a byte at a time cannot stretch them), and the request line, the number
// of header lines and the size of the head are bounded. The library's own time-outs
// are per read, so the connection loop is ours; parsing and routing stay the library's.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace refserver {

struct ConnectionLimits {
    std::chrono::milliseconds headerTime{10000};  // first byte of a request to its blank line
    std::chrono::milliseconds bodyTime{30000};    // blank line to the last byte of the body
    std::chrono::milliseconds idleTime{10000};    // keep-alive wait for the next request
    size_t maxRequestLine = 8192;                 // longer: 414
    size_t maxHeaderCount = 100;                  // more lines: 431
    size_t maxHeaderBytes = 16384;                // a larger head: 431
    size_t maxBody = 1 << 20;                     // a larger declared body: 413
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits);
    ~GuardedServer() override;
    const ConnectionLimits& limits() const { return limits_; }
    // After binding: a listen queue of `backlog` (the library's is 5, which drops
    // connections a proxy opens in a burst).
    void SetListenBacklog(int backlog);
    // Stops accepting; a request in flight is answered in full and its connection
    // closed, an idle kept-alive connection is closed at once. listen_after_bind() returns (false)
    // when the last connection is done.
    void Drain();

private:
    bool process_and_close_socket(socket_t sock) override;

    ConnectionLimits limits_;
    std::atomic<bool> draining_{false};
    int wakeFd_ = -1;  // readable once draining: ends the idle waits
};

}  // namespace refserver
