#include "GuardedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>

namespace refserver {
namespace {

using Clock = std::chrono::steady_clock;

const char* ReasonPhrase(int status) {
    switch (status) {
        case 408: return "Request Timeout";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        default: return "Bad Request";
    }
}

// Milliseconds until `deadline`, at least 0, for poll().
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool WaitFor(int sock, short events, int timeoutMs) {
    pollfd p{sock, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// The socket as the library's parser sees it: buffered reads under the deadline of the
// current phase, with the head's shape checked as its bytes pass.
class GuardedStream : public httplib::Stream {
public:
    GuardedStream(int sock, const ConnectionLimits& limits, time_t writeTimeoutSec, int wakeFd)
        : sock_(sock),
          limits_(limits),
          writeTimeoutMs_(static_cast<int>(writeTimeoutSec * 1000)),
          wakeFd_(wakeFd) {}

    bool closed() const { return closed_; }

    // Waits up to `wait` for the first byte of a request; false when none comes or the
    // server drains.
    bool WaitForRequest(std::chrono::milliseconds wait) {
        if (pos_ < end_) return true;
        pollfd p[2] = {{sock_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int r;
        do {
            r = poll(p, 2, static_cast<int>(wait.count()));
        } while (r < 0 && errno == EINTR);
        return r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(p[1].revents & POLLIN);
    }

    void BeginRequest(Clock::time_point headDeadline) {
        inHead_ = true;
        deadline_ = headDeadline;
        headBytes_ = lineBytes_ = lines_ = 0;
        firstLine_ = true;
        bodyTooLarge_ = false;
        line_.clear();
    }

    bool is_readable() const override {
        return pos_ < end_ || WaitFor(sock_, POLLIN, RemainingMs(deadline_));
    }
    bool is_writable() const override {
        return !closed_ && WaitFor(sock_, POLLOUT, writeTimeoutMs_);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (closed_) return -1;
        if (pos_ == end_ && !Fill()) return closed_ ? -1 : 0;
        size_t n = std::min(size, end_ - pos_);
        if (inHead_) n = ScanHead(n);
        if (closed_) return -1;
        std::copy(buf_ + pos_, buf_ + pos_ + n, ptr);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (closed_ || !WaitFor(sock_, POLLOUT, writeTimeoutMs_)) return -1;
        ssize_t n;
        do {
            n = send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        Address(getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        Address(getsockname, ip, port);
    }
    socket_t socket() const override { return sock_; }

private:
    // Reads what has arrived, waiting no longer than the phase's deadline allows.
    bool Fill() {
        if (!WaitFor(sock_, POLLIN, RemainingMs(deadline_))) {
            // Silence before a request's first byte is an idle connection, not a fault.
            if (!inHead_ || headBytes_ > 0) Refuse(408, "request took too long");
            closed_ = true;
            return false;
        }
        ssize_t n;
        do {
            n = recv(sock_, buf_, sizeof buf_, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }

    // Checks the next `n` buffered head bytes; returns how many of them belong to the head.
    size_t ScanHead(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            char c = buf_[pos_ + i];
            if (++headBytes_ > limits_.maxHeaderBytes) {
                Refuse(431, "request head too large");
                return 0;
            }
            if (c == '\r') continue;
            if (c != '\n') {
                line_.push_back(c);
                if (++lineBytes_ > limits_.maxRequestLine && firstLine_) {
                    Refuse(414, "request line too long");
                    return 0;
                }
                continue;
            }
            if (lineBytes_ == 0 && !firstLine_) {  // the blank line: the body follows
                if (bodyTooLarge_) {
                    // Said at once: the library would first read and drop the whole body.
                    Refuse(413, "request body too large");
                    return 0;
                }
                inHead_ = false;
                deadline_ = Clock::now() + limits_.bodyTime;
                return i + 1;
            }
            if (!firstLine_ && ++lines_ > limits_.maxHeaderCount) {
                Refuse(431, "too many header lines");
                return 0;
            }
            if (!firstLine_) CheckDeclaredLength();
            firstLine_ = false;
            lineBytes_ = 0;
            line_.clear();
        }
        return n;
    }

    void CheckDeclaredLength() {
        static const std::string kName = "content-length:";
        if (line_.size() < kName.size()) return;
        for (size_t i = 0; i < kName.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(line_[i])) != kName[i]) return;
        size_t at = line_.find_first_not_of(" \t", kName.size());
        if (at == std::string::npos) return;
        size_t digits = line_.find_first_not_of("0123456789", at);
        std::string number = line_.substr(at, digits == std::string::npos ? digits : digits - at);
        // More digits than the limit has is larger, whatever they say.
        if (number.size() > 18 || (!number.empty() && std::stoull(number) > limits_.maxBody))
            bodyTooLarge_ = true;
    }

    void Refuse(int status, const std::string& text) {
        std::string body = text + "\n";
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        std::string all = head + body;
        if (WaitFor(sock_, POLLOUT, 1000)) send(sock_, all.data(), all.size(), MSG_NOSIGNAL);
        closed_ = true;
    }

    template <typename Getter>
    void Address(Getter get, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = 0;
        if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    int sock_;
    const ConnectionLimits& limits_;
    int writeTimeoutMs_;
    int wakeFd_;
    char buf_[4096];
    size_t pos_ = 0, end_ = 0;
    bool closed_ = false;
    bool inHead_ = true;
    bool firstLine_ = true;
    bool bodyTooLarge_ = false;
    std::string line_;
    size_t headBytes_ = 0, lineBytes_ = 0, lines_ = 0;
    Clock::time_point deadline_ = Clock::now();
};

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
    set_payload_max_length(limits_.maxBody);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

GuardedServer::~GuardedServer() {
    if (wakeFd_ >= 0) close(wakeFd_);
}

void GuardedServer::Drain() {
    draining_ = true;
    uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
        // A full counter still reads as readable: the idle waits end either way.
    }
    // Not stop(): the library ends every streamed body once the server socket is marked
    // gone. A listening socket shut down ends the accept loop as an error, after which
    // the library waits for its worker threads, that is for the requests in flight.
    socket_t listening = svr_sock_;
    if (listening != INVALID_SOCKET) ::shutdown(listening, SHUT_RDWR);
}

void GuardedServer::SetListenBacklog(int backlog) {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, backlog);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    GuardedStream strm(sock, limits_, write_timeout_sec_, wakeFd_);
    auto headDeadline = Clock::now() + limits_.headerTime;  // the first request counts from accept
    bool first = true;
    bool ok = true;
    for (size_t left = keep_alive_max_count_; left > 0 && !draining_ && svr_sock_ != INVALID_SOCKET; --left) {
        auto wait = first ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                headDeadline - Clock::now())
                          : limits_.idleTime;
        if (wait.count() < 0 || !strm.WaitForRequest(wait)) break;
        strm.BeginRequest(first ? headDeadline : Clock::now() + limits_.headerTime);
        first = false;
        bool connectionClosed = false;
        ok = process_request(strm, left == 1 || draining_, connectionClosed, nullptr);
        if (!ok || connectionClosed || strm.closed()) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
}

}  // namespace refserver
