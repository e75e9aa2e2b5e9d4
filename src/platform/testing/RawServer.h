// A small HTTP server on 127.0.0.1 (an ephemeral port) whose answers a test writes byte by
// byte: endless bodies, lying lengths, redirect chains, answers no real server sends.
//
//     plat::testing::RawServer server([](const RawServer::Request& req, RawServer::Connection& c) {
//         c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
//         while (c.Send(std::string(65536, 'x'))) {}   // until the client gives up
//     });
//     auto r = WebRequest::Get(server.Url("/Version.txt"));
//
// Each connection is served on a thread of its own: the handler gets the request's head
// and writes what it likes; the connection closes when the handler returns. The
// destructor stops every handler (Send returns false from then on) and joins them.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plat::testing {

class RawServer {
public:
    struct Request {
        std::string method;
        std::string target;  // "/path?query" as sent
        std::string head;    // the whole request head, CR LF line ends
    };
    class Connection {
    public:
        // False once the client has gone or the server stops; nothing more is sent then.
        bool Send(std::string_view bytes);
        // Bytes sent so far on this connection.
        uint64_t sent() const { return sent_; }

    private:
        friend class RawServer;
        Connection(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
        int fd_;
        const std::atomic<bool>& stop_;
        uint64_t sent_ = 0;
    };
    using Handler = std::function<void(const Request&, Connection&)>;

    explicit RawServer(Handler handler);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path.
    std::string Url(std::string_view path) const;
    // Requests whose head arrived so far.
    int requests() const { return requests_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);

    Handler handler_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<int> open_;  // connections being served
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace plat::testing
