/*
 * Carries HTTP requests through an epoll loop and a pool of workers, with httplib as parser and
 * router. The accept thread pushes sockets into incoming_; the event thread reads them, scans the
 * head and queues a connection in work_ once its whole request is buffered; a worker answers it
 * through a ConnStream and hands it back through returned_. mutex_ guards these lists, and an
 * eventfd wakes the loop after a push to incoming_ or returned_. The event thread owns the Conn
 * objects through conns_ and closes them; the Reactor destructor closes what is left after joining
 * the threads.
 */
#include "GuardedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace refserver {
namespace {

using Clock = std::chrono::steady_clock;

// Status 400 takes its phrase from the default, as would a status added to the reactor without a
// case here.
const char* ReasonPhrase(int status) {
    switch (status) {
        case 408: return "Request Timeout";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 431: return "Request Header Fields Too Large";
        case 503: return "Service Unavailable";
        default: return "Bad Request";
    }
}

// True also when an error or a hang-up is pending, since poll reports those unasked; the next read
// or write then returns the cause. A signal restarts the wait with the full time-out; a time-out
// or a failed poll gives false.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// `get` is getpeername or getsockname, which share a signature. When the call fails, or the family
// is neither IPv4 nor IPv6, the caller gets an empty ip and port 0.
template <typename Getter>
void AddressOf(int fd, Getter get, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (get(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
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

// The accept loop hands each socket to the event thread at once.
class InlineQueue : public httplib::TaskQueue {
public:
    // Runs the task on the accept thread itself. That costs little because the task leads to
    // process_and_close_socket, which just pushes the descriptor to the reactor. With no threads
    // of its own, the queue has nothing to join in shutdown.
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// `name` must be in lower case, since only the characters of the line are lowered:
// "Content-Length: 5" matches "content-length:", but a capital in `name` would match nothing.
bool StartsWithNoCase(const std::string& line, const char* name) {
    size_t n = std::char_traits<char>::length(name);
    if (line.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    return true;
}

// Cuts the value out of a header line without the blanks around it. For "Content-Length:  42 " and
// nameLength 15, `at` is 17, `end` is 18 and the result is "42"; a value of blanks alone gives an
// empty string.
std::string ValueOf(const std::string& line, size_t nameLength) {
    size_t at = line.find_first_not_of(" \t", nameLength);
    if (at == std::string::npos) return "";
    size_t end = line.find_last_not_of(" \t");
    return line.substr(at, end - at + 1);
}

}  // namespace

// One connection; touched by the event thread, or by one worker while it is Busy.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::string peer;
    enum Phase { Handshake, Waiting, Head, Body, Busy } phase = Waiting;
    // Starts at the first byte of the current request and may run past its end, into a request the
    // client sent behind it.
    std::string in;
    // Set at accept, at the first byte of a later request, at the end of a head and on the return
    // to Waiting. Further bytes do not move it, which is what makes the head and body times
    // totals.
    Clock::time_point deadline;
    bool first = true;  // the first request's head counts from accept
    bool wantWrite = false;
    size_t served = 0;
    // The head as scanned so far.
    size_t scanned = 0, lineBytes = 0, lines = 0, contentLength = 0, requestBytes = 0;
    // tooLarge and chunked are just noted during the scan; Progress turns them into 413 and 411
    // once the blank line has come.
    bool firstLine = true, tooLarge = false, chunked = false, expectContinue = false;
    size_t lineStart = 0, expectAt = std::string::npos;

    // Leaves `in` alone, since it may already hold the next request. The offsets count from the
    // start of `in`, so the answered request must have been erased before the next scan.
    void ResetScan() {
        scanned = lineBytes = lines = contentLength = requestBytes = lineStart = 0;
        firstLine = true;
        tooLarge = chunked = expectContinue = false;
        expectAt = std::string::npos;
    }
};

namespace {

// A Busy connection as the library's parser sees it: the buffered request, then the
// socket for the answer (written under the write time-out).
class ConnStream : public httplib::Stream {
public:
    ConnStream(Conn& c, int writeTimeoutMs) : c_(c), writeTimeoutMs_(writeTimeoutMs) {}
    bool failed() const { return failed_; }

    bool is_readable() const override { return pos_ < c_.requestBytes; }
    bool is_writable() const override { return !failed_ && WaitFor(c_.fd, POLLOUT, writeTimeoutMs_); }
    // Serves bytes up to requestBytes and then returns 0, so the parser sees the end of input
    // there and cannot run into a following request held in the same buffer.
    ssize_t read(char* ptr, size_t size) override {
        size_t n = std::min(size, c_.requestBytes - pos_);
        std::copy(c_.in.data() + pos_, c_.in.data() + pos_ + n, ptr);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    ssize_t write(const char* ptr, size_t size) override {
        // A failure is final: part of the answer may be missing from the stream, so nothing may
        // follow it. Work reads failed() afterwards and does not keep such a connection.
        if (failed_) return -1;
        size_t done = 0;
        while (done < size) {
            ssize_t n;
            if (c_.ssl) {
                // SSL_get_error looks at the thread's error queue as well, and a worker serves
                // many connections; an old entry left there would be taken for a failure of this
                // write.
                ERR_clear_error();
                n = SSL_write(c_.ssl, ptr + done, static_cast<int>(size - done));
                if (n <= 0) {
                    int e = SSL_get_error(c_.ssl, static_cast<int>(n));
                    // TLS may have to read a protocol message before it can go on writing, so the
                    // wait follows the direction that OpenSSL asks for.
                    short want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                    if ((e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) &&
                        WaitFor(c_.fd, want, writeTimeoutMs_))
                        continue;
                    failed_ = true;
                    return -1;
                }
            } else {
                // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without
                // it SIGPIPE would by default end the process.
                n = send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                    WaitFor(c_.fd, POLLOUT, writeTimeoutMs_))
                    continue;
                if (n <= 0) {
                    failed_ = true;
                    return -1;
                }
            }
            done += static_cast<size_t>(n);
        }
        // Partial sends stay inside the loop, so a caller sees either the full size or -1.
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        AddressOf(c_.fd, getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        AddressOf(c_.fd, getsockname, ip, port);
    }
    socket_t socket() const override { return c_.fd; }

private:
    Conn& c_;
    int writeTimeoutMs_;
    size_t pos_ = 0;
    bool failed_ = false;
};

}  // namespace

// Threading rule: a Conn belongs to the event thread until Progress queues it and again once Work
// has put it into returned_; in between, one worker has it. conns_ and perAddress_ are used
// without a lock because other threads stay away from them while the loop runs.
class GuardedServer::Reactor {
public:
    // Answers one whole request on a worker: the library's process_request.
    using Answer = std::function<bool(httplib::Stream&, bool closeConnection, bool& closed)>;

    Reactor(const ConnectionLimits& limits, size_t workers, SSL_CTX* tls, Answer answer)
        : limits_(limits), tls_(tls), answer_(std::move(answer)) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epoll_ < 0 || wake_ < 0) throw std::runtime_error("cannot create the event loop");
        epoll_event ev{};
        ev.events = EPOLLIN;
        // A null pointer marks the wake-up descriptor; connections are registered with the address
        // of their Conn.
        ev.data.ptr = nullptr;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
        // Threads start last, when the descriptors and the members they use are ready. A `workers`
        // of 0 still gives one thread, or queued requests would wait for ever.
        loop_ = std::thread([this] { Loop(); });
        for (size_t i = 0; i < std::max<size_t>(1, workers); ++i)
            workers_.emplace_back([this] { Work(); });
    }
    ~Reactor() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        Wake();
        workCv_.notify_all();
        // The joins come before the closing below, since a worker may still be writing to a
        // connection and the loop may still be changing conns_.
        loop_.join();
        for (auto& t : workers_) t.join();
        // Passing false keeps Close from erasing the entry, which would invalidate the iterator of
        // this loop.
        for (auto& [c, owned] : conns_) Close(*c, false);
        close(epoll_);
        close(wake_);
        if (tls_) SSL_CTX_free(tls_);
    }

    void SetWriteTimeout(int ms) { writeTimeoutMs_ = ms; }
    void SetKeepAliveMax(size_t n) { keepAliveMax_ = n; }

    // From the accept thread.
    void Add(int fd) {
        {
            // The descriptor is only queued here; the Conn is made on the event thread, the one
            // that may touch conns_.
            std::lock_guard lock(mutex_);
            incoming_.push_back(fd);
        }
        Wake();
    }
    // Ends the waits: after Drain the open requests are answered, after Stop only the
    // ones being answered. Then returns once no connection is left.
    void Finish(bool drain) {
        {
            std::lock_guard lock(mutex_);
            (drain ? draining_ : stopping_) = true;
        }
        Wake();
        std::unique_lock lock(mutex_);
        // Both conditions count: a socket still in incoming_ has no Conn yet and is not part of
        // open_.
        doneCv_.wait(lock, [this] { return open_ == 0 && incoming_.empty(); });
    }
    void BeginDrain() {
        {
            std::lock_guard lock(mutex_);
            draining_ = true;
        }
        Wake();
    }

private:
    void Wake() {
        uint64_t one = 1;
        if (::write(wake_, &one, sizeof one) < 0) {
            // The counter is full: the loop wakes anyway.
        }
    }

    void Loop() {
        std::vector<epoll_event> events(256);
        auto nextScan = Clock::now();
        while (true) {
            int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            bool quit, draining, stopping;
            std::vector<int> incoming;
            std::vector<std::pair<Conn*, bool>> returned;
            {
                // Takes the shared state in one go and then works without the lock, because
                // Accept, Progress and Close lock mutex_ themselves and it is not recursive.
                std::lock_guard lock(mutex_);
                quit = quit_;
                draining = draining_;
                stopping = stopping_;
                incoming.swap(incoming_);
                returned.swap(returned_);
            }
            if (quit) return;
            for (int fd : incoming) Accept(fd, draining || stopping);
            for (auto [c, keep] : returned) {
                // Flags set after the copy above are seen on the next pass, which the wake-up
                // brings about at once.
                if (keep && !draining && !stopping) {
                    c->phase = Conn::Waiting;
                    c->deadline = Clock::now() + limits_.idleTime;
                    c->ResetScan();
                    // Added anew because Progress took the descriptor out of epoll. Epoll is
                    // level-triggered here, so bytes that reached the socket meanwhile are still
                    // reported.
                    Watch(*c, EPOLL_CTL_ADD);
                    // These bytes have already left the socket, so epoll would not report them;
                    // without this call the request would sit until more data came or the idle
                    // time ran out.
                    if (!c->in.empty()) Progress(*c);  // a request sent behind the last one
                } else {
                    Close(*c, true);
                }
            }
            for (int i = 0; i < n; ++i) {
                if (!events[i].data.ptr) {
                    uint64_t v;
                    // The first read sets the counter back to zero and the next one fails with
                    // EAGAIN, which ends the loop. A counter left above zero would make epoll_wait
                    // return at once each time.
                    while (::read(wake_, &v, sizeof v) > 0) {
                    }
                    continue;
                }
                Conn& c = *static_cast<Conn*>(events[i].data.ptr);
                // An earlier step of this pass may have closed the connection, so the pointer is
                // looked up in conns_ before anything is read through it.
                if (conns_.count(&c) && c.phase != Conn::Busy) Readable(c);
            }
            auto now = Clock::now();
            // Deadlines are checked about every 50 ms, even with no traffic, because epoll_wait
            // returns after 50 ms at the latest. A time-out can thus strike a little late. While
            // draining or stopping, the scan runs on each pass.
            if (now >= nextScan || draining || stopping) {
                nextScan = now + std::chrono::milliseconds(50);
                // Works on a copy of the pointers, since Close and Refuse erase from conns_. Each
                // call removes just its own connection, so the other pointers stay valid.
                std::vector<Conn*> all;
                for (auto& [c, owned] : conns_) all.push_back(c);
                for (Conn* c : all) {
                    if (c->phase == Conn::Busy) continue;
                    // Idle means that no byte of a request has been received. A handshake counts
                    // as idle too, as no HTTP answer could be sent during it.
                    bool idle = c->phase == Conn::Waiting || (c->phase == Conn::Head && c->in.empty()) ||
                                c->phase == Conn::Handshake;
                    if (stopping || (draining && idle)) {
                        Close(*c, true);
                    } else if (now >= c->deadline) {
                        // Silence before a request's first byte is an idle connection, not a fault.
                        if (idle)
                            Close(*c, true);
                        else
                            Refuse(*c, 408, "request took too long");
                    }
                }
            }
        }
    }

    void Accept(int fd, bool closing) {
        if (accepted_) accepted_->fetch_add(1);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto owned = std::make_unique<Conn>();
        Conn& c = *owned;
        c.fd = fd;
        int port;
        AddressOf(fd, getpeername, c.peer, port);
        // This one deadline covers the TLS handshake and the first request's head together.
        c.deadline = Clock::now() + limits_.headerTime;
        c.phase = Conn::Head;
        // Registered and counted before the checks below, so that Close can undo the same steps
        // for a refused connection as for a served one.
        conns_.emplace(&c, std::move(owned));
        {
            std::lock_guard lock(mutex_);
            ++open_;
        }
        size_t& fromPeer = perAddress_[c.peer];
        ++fromPeer;
        if (closing) return Close(c, true);
        // The count includes this connection: with a limit of 256, the 257th open one from an
        // address is refused. Under TLS it is closed without a word, since a plain 503 would be
        // garbage to a client that expects a handshake.
        if (limits_.maxConnectionsPerAddress > 0 && fromPeer > limits_.maxConnectionsPerAddress) {
            if (tls_) return Close(c, true);
            return Refuse(c, 503, "too many connections from " + c.peer);
        }
        if (tls_) {
            c.ssl = SSL_new(tls_);
            SSL_set_fd(c.ssl, fd);
            SSL_set_accept_state(c.ssl);
            // Partial writes let SSL_write report progress before the whole buffer is out, which
            // the write loops rely on when they advance `done`; the second mode allows a retry
            // from another buffer address.
            SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            c.phase = Conn::Handshake;
        }
        Watch(c, EPOLL_CTL_ADD);
    }

    void Watch(Conn& c, int op) {
        epoll_event ev{};
        // EPOLLOUT is asked for only while TLS waits to write. A socket with room is nearly always
        // writable, so asking for it throughout would keep the loop spinning.
        ev.events = EPOLLIN | EPOLLRDHUP | (c.wantWrite ? uint32_t{EPOLLOUT} : 0u);
        ev.data.ptr = &c;
        epoll_ctl(epoll_, op, c.fd, &ev);
    }

    // Continues the handshake if one is open, then drains the socket into c.in and passes the
    // bytes to Progress. `c` may be destroyed on return.
    void Readable(Conn& c) {
        bool wantedWrite = c.wantWrite;
        c.wantWrite = false;
        if (c.phase == Conn::Handshake) {
            ERR_clear_error();
            int r = SSL_do_handshake(c.ssl);
            if (r != 1) {
                int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                    c.wantWrite = e == SSL_ERROR_WANT_WRITE;
                    if (c.wantWrite != wantedWrite) Watch(c, EPOLL_CTL_MOD);
                    return;
                }
                return Close(c, true);
            }
            c.phase = Conn::Head;  // the first request's head: still counted from accept
        }
        char buf[16384];
        bool eof = false;
        // Bounds what one connection can buffer: with the default limits reading stops at 1081344
        // bytes (16384 + 1048576 + 16384), overshooting by less than one `buf`. That leaves room
        // for the largest allowed request.
        while (c.in.size() < limits_.maxHeaderBytes + limits_.maxBody + sizeof buf) {
            ssize_t n;
            if (c.ssl) {
                ERR_clear_error();
                int r = SSL_read(c.ssl, buf, sizeof buf);
                if (r <= 0) {
                    int e = SSL_get_error(c.ssl, r);
                    if (e == SSL_ERROR_WANT_READ) break;
                    if (e == SSL_ERROR_WANT_WRITE) {
                        c.wantWrite = true;
                        break;
                    }
                    eof = true;
                    break;
                }
                n = r;
            } else {
                n = recv(c.fd, buf, sizeof buf, 0);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                if (n <= 0) {
                    eof = true;
                    break;
                }
            }
            c.in.append(buf, static_cast<size_t>(n));
        }
        // Must come before Progress, which may take the descriptor out of epoll, pass the
        // connection to a worker or destroy it.
        if (c.wantWrite != wantedWrite) Watch(c, EPOLL_CTL_MOD);
        if (!c.in.empty()) Progress(c);
        // Progress may have closed the connection, hence the lookup first. A Busy one is left
        // alone: a client that shuts down its sending side after a full request still gets its
        // answer.
        if (eof && conns_.count(&c) && c.phase != Conn::Busy) Close(c, true);
    }

    // Moves a connection on with what it has received: the head checked as it arrives,
    // then the body, then a worker.
    void Progress(Conn& c) {
        if (c.phase == Conn::Waiting) {
            c.phase = Conn::Head;
            c.deadline = Clock::now() + limits_.headerTime;
        }
        if (c.phase == Conn::Head) {
            int verdict = ScanHead(c);
            if (verdict > 0) return Refuse(c, verdict, ReasonPhrase(verdict));
            if (verdict == 0) return;
            if (c.chunked) return Refuse(c, 411, "a request body needs a Content-Length");
            if (c.tooLarge) return Refuse(c, 413, "request body too large");
            // A head of 200 bytes with Content-Length 50 gives 250. If `in` holds 300 by then, the
            // last 50 bytes belong to the next request and stay behind when Work erases 250.
            c.requestBytes = c.scanned + c.contentLength;
            c.phase = Conn::Body;
            c.deadline = Clock::now() + limits_.bodyTime;
            if (c.expectContinue && c.in.size() < c.requestBytes) {
                // Said here, since the body is read here; the library must not say it again
                // once it has the whole request, so the header loses its name.
                c.in[c.expectAt] = 'X';
                static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                RawWrite(c, kContinue, sizeof kContinue - 1);
            }
        }
        if (c.phase == Conn::Body && c.in.size() >= c.requestBytes) {
            // Out of epoll before the hand-over, so that no event makes this thread touch a
            // connection that a worker is using. Once it is in work_, this function must not touch
            // `c` again.
            epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
            c.phase = Conn::Busy;
            {
                std::lock_guard lock(mutex_);
                work_.push_back(&c);
            }
            workCv_.notify_one();
        }
    }

    // 0: the head is not complete yet; -1: it is (c.scanned is its length); else the
    // status that refuses it.
    int ScanHead(Conn& c) {
        // Resumes where the last call stopped, so a head that comes in small pieces is not scanned
        // from the start each time.
        for (; c.scanned < c.in.size(); ++c.scanned) {
            // A head of exactly maxHeaderBytes passes, blank line included; one byte more is
            // refused. The check comes before the byte is looked at, so an endless line is caught
            // too.
            if (c.scanned + 1 > limits_.maxHeaderBytes) return 431;
            char ch = c.in[c.scanned];
            if (ch == '\r') continue;
            if (ch != '\n') {
                if (c.lineBytes++ == 0) c.lineStart = c.scanned;
                if (c.firstLine && c.lineBytes > limits_.maxRequestLine) return 414;
                continue;
            }
            if (c.lineBytes == 0 && !c.firstLine) {  // the blank line: the body follows
                ++c.scanned;
                return -1;
            }
            if (!c.firstLine) {
                // With the default limit, 100 header lines pass and the 101st is refused. The
                // request line is not counted.
                if (++c.lines > limits_.maxHeaderCount) return 431;
                std::string line = c.in.substr(c.lineStart, c.lineBytes);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (StartsWithNoCase(line, "content-length:")) {
                    std::string v = ValueOf(line, 15);
                    // More digits than the limit has is larger, whatever they say.
                    if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
                        return 400;
                    // At most 18 digits are left here, and 999999999999999999 fits 64 bits, so
                    // stoull cannot overflow and the sum with the head length cannot wrap.
                    c.contentLength = std::stoull(v);
                    if (c.contentLength > limits_.maxBody) c.tooLarge = true;
                } else if (StartsWithNoCase(line, "transfer-encoding:")) {
                    c.chunked = true;
                } else if (StartsWithNoCase(line, "expect:") &&
                           StartsWithNoCase(ValueOf(line, 7), "100-continue")) {
                    c.expectContinue = true;
                    c.expectAt = c.lineStart;
                }
            }
            c.firstLine = false;
            c.lineBytes = 0;
        }
        return 0;
    }

    void RawWrite(Conn& c, const char* data, size_t size) {
        // A refusal or an interim answer, never a body: it fits the socket's empty send
        // buffer, and the event thread must never wait on one client, so what does not
        // go out at once is dropped.
        size_t done = 0;
        while (done < size) {
            ssize_t n;
            if (c.ssl) {
                ERR_clear_error();
                int r = SSL_write(c.ssl, data + done, static_cast<int>(size - done));
                if (r <= 0) return;
                n = r;
            } else {
                n = send(c.fd, data + done, size - done, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Sends a complete small answer and closes the connection, so `c` is gone on return and
    // callers must leave at once. For the text "Bad Request" the body is 12 bytes with its
    // newline.
    void Refuse(Conn& c, int status, const std::string& text) {
        std::string body = text + "\n";
        std::string all = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        RawWrite(c, all.data(), all.size());
        Close(c, true);
    }

    // With `erase` the Conn is destroyed, and `c` must not be used afterwards. It also gives back
    // the place in perAddress_ and, at the last connection, wakes Finish.
    void Close(Conn& c, bool erase) {
        // A Busy connection already left epoll in Progress.
        if (c.phase != Conn::Busy) epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        if (c.ssl) {
            // Sends the TLS closing message and does not wait for the client's, which could hold
            // up the event thread.
            SSL_shutdown(c.ssl);
            SSL_free(c.ssl);
            c.ssl = nullptr;
        }
        shutdown(c.fd, SHUT_RDWR);
        close(c.fd);
        // Entries that reach zero are removed, so the map grows with the addresses connected now,
        // not with those seen since the start.
        if (auto it = perAddress_.find(c.peer); it != perAddress_.end() && --it->second == 0)
            perAddress_.erase(it);
        if (!erase) return;
        conns_.erase(&c);
        std::lock_guard lock(mutex_);
        --open_;
        if (open_ == 0) doneCv_.notify_all();
    }

    void Work() {
        while (true) {
            Conn* c;
            bool draining;
            {
                std::unique_lock lock(mutex_);
                workCv_.wait(lock, [this] { return quit_ || !work_.empty(); });
                if (quit_) return;
                c = work_.front();
                work_.pop_front();
                draining = draining_ || stopping_;
            }
            ConnStream strm(*c, writeTimeoutMs_);
            bool closed = false;
            // The worker decides before answering, so that the library can tell the client that
            // the connection ends. With keepAliveMax_ at 5, the fifth request makes `served` 5 and
            // is the last.
            bool last = draining || ++c->served >= keepAliveMax_;
            bool ok = answer_(strm, last, closed);
            // Keeps what was received behind this request. It has to happen before the hand-back,
            // after which the event thread owns `c`.
            c->in.erase(0, c->requestBytes);
            bool keep = ok && !closed && !last && !strm.failed();
            {
                std::lock_guard lock(mutex_);
                returned_.emplace_back(c, keep);
            }
            Wake();
        }
    }

public:
    std::atomic<uint64_t>* accepted_ = nullptr;

private:
    // A reference into the GuardedServer, which must therefore outlive the reactor.
    const ConnectionLimits& limits_;
    SSL_CTX* tls_;
    Answer answer_;
    int epoll_ = -1, wake_ = -1;
    // This and keepAliveMax_ are read by the workers without the lock, so Serve sets them before
    // connections come in.
    int writeTimeoutMs_ = 60000;
    size_t keepAliveMax_ = 1000000;
    std::thread loop_;
    std::vector<std::thread> workers_;
    // The event thread's own.
    std::unordered_map<Conn*, std::unique_ptr<Conn>> conns_;
    std::unordered_map<std::string, size_t> perAddress_;
    // Shared, under mutex_.
    std::mutex mutex_;
    std::condition_variable workCv_, doneCv_;
    std::vector<int> incoming_;
    std::vector<std::pair<Conn*, bool>> returned_;
    std::deque<Conn*> work_;
    // The number of connections for threads that may not look into conns_; Finish waits for it to
    // reach zero.
    size_t open_ = 0;
    bool quit_ = false, draining_ = false, stopping_ = false;
};

namespace {

// Returns a context that the caller owns; the reactor's destructor frees it. The last check makes
// sure that the key belongs to the certificate, so a mismatched pair fails at start and not at the
// first handshake.
SSL_CTX* LoadTls(const TlsFiles& files) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("cannot create a TLS context");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certPath.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, files.keyPath.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("cannot load certificate " + files.certPath + " with key " +
                                 files.keyPath);
    }
    return ctx;
}

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits, size_t workers, const TlsFiles* tls)
    : limits_(limits) {
    // The library gets the same body limit as the reactor, so a body that Progress lets through is
    // not refused later for its size.
    set_payload_max_length(limits_.maxBody);
    new_task_queue = [] { return new InlineQueue; };
    SSL_CTX* ctx = tls ? LoadTls(*tls) : nullptr;
    reactor_ = std::make_unique<Reactor>(
        limits_, workers, ctx, [this](httplib::Stream& strm, bool close, bool& closed) {
            return process_request(strm, close, closed, nullptr);
        });
}

// reactor_ is declared after limits_ and is destroyed before it and before the httplib base, so
// the workers are joined while the limits and the routes still exist. The definition stands here
// because Reactor is incomplete in the header.
GuardedServer::~GuardedServer() = default;

// Calling listen again on a listening socket just changes its queue length. Before binding there
// is no socket, and the call does nothing.
void GuardedServer::SetListenBacklog(int backlog) {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, backlog);
}

// The event thread reads this pointer without a lock, so it has to be set before Serve.
void GuardedServer::CountConnections(std::atomic<uint64_t>* counter) {
    reactor_->accepted_ = counter;
}

// Called by the library for an accepted socket. The reactor takes over the descriptor and closes
// it later, so true here says that it was handed over, not that a request was answered.
bool GuardedServer::process_and_close_socket(socket_t sock) {
    reactor_->Add(sock);
    return true;
}

void GuardedServer::Serve() {
    reactor_->SetWriteTimeout(static_cast<int>(write_timeout_sec_ * 1000));
    reactor_->SetKeepAliveMax(keep_alive_max_count_);
    listen_after_bind();
    // Reached once the accept loop has ended. draining_ tells which of the two calls ended it, and
    // so whether requests still arriving are awaited or cut off.
    reactor_->Finish(draining_.load());
}

void GuardedServer::Drain() {
    // Set before the listening socket is shut down, so that Serve finds it true when the accept
    // loop returns.
    draining_ = true;
    reactor_->BeginDrain();
    // Not stop(): the library ends every streamed body once the server socket is marked
    // gone. A listening socket shut down ends the accept loop as an error instead.
    socket_t listening = svr_sock_;
    if (listening != INVALID_SOCKET) ::shutdown(listening, SHUT_RDWR);
}

void GuardedServer::Stop() {
    stop();
}

}  // namespace refserver
