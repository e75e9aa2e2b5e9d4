// nginx as the content front a phone meets, for tests and benchmarks: https only (TLS
// with ALPN h2, HTTP/1.1 for a client that offers no h2), a folder served under /res/,
// and the version query "/u3dupdate" passed on to a reference server over HTTP/1.1.
// Its access log names the connection and the protocol of every request, so a caller
// can tell how its requests were carried. The server is stopped and waited for when the
// object goes, and also ends with the thread that started it (a test that dies leaves
// no nginx behind).
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace plat::http {

class NginxFront {
public:
    struct Options {
        std::string address = "127.0.0.1";
        int port = 0;  // 0: a free port of `address` (which must be on this host's network)
        std::string certificate, key;  // PEM files of the server's certificate and key
        std::string content;           // folder served under /res/
        std::string upstream;          // "http://host:port" answering /u3dupdate; "": none
        // Words run before nginx, e.g. {"ip", "netns", "exec", NAME} to start it inside a
        // network namespace.
        std::vector<std::string> launcher;
    };
    // Throws std::runtime_error when nginx is missing or does not come up (its error log).
    explicit NginxFront(Options options);
    ~NginxFront();
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;

    // "https://address:port".
    std::string baseUrl() const;
    std::string contentBase() const { return baseUrl() + "/res/"; }

    // What the access log holds from byte `from` on (LogSize() before the requests).
    struct Seen {
        std::set<std::string> connections;  // nginx's connection serial numbers
        std::set<std::string> protocols;    // "HTTP/2.0", "HTTP/1.1"
        size_t requests = 0;
        double lastAnswer = 0;  // when the last answer was out (seconds since 1970)
    };
    Seen Since(uint64_t from = 0) const;
    uint64_t LogSize() const;

private:
    bool TryStart(int port);
    void Stop();

    Options options_;
    std::string dir_;
    int pid_ = -1;
};

}  // namespace plat::http
