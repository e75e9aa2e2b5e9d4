/*
 * Records used nonces so that a second claim of the same device and nonce fails, either in process
 * memory or in Redis. Both stores build their key with NonceKey and keep an entry through its last
 * valid second. The memory store pairs a set for lookup with a heap ordered by expiry, under one
 * mutex. The Redis store takes a connection from a small pool, or opens one, sends a single SET,
 * puts the connection back and reads the outcome from the reply; the mutex guards only the pool,
 * not the network traffic.
 */
#include "NonceStore.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace refserver {

// The device's length marks where it ends, and the nonce is simply the rest: device "a:b" with
// nonce "c" gives "nonce:3:a:b:c", while "a" with "b:c" gives "nonce:1:a:b:c".
std::string NonceKey(const std::string& deviceId, const std::string& nonce) {
    return "nonce:" + std::to_string(deviceId.size()) + ":" + deviceId + ":" + nonce;
}

bool MemoryNonceStore::Claim(const std::string& deviceId, const std::string& nonce,
                             int64_t untilSeconds, int64_t nowSeconds) {
    std::string key = NonceKey(deviceId, nonce);
    std::lock_guard lock(mutex_);
    // An entry whose time equals nowSeconds is kept, since that second still counts as valid. Each
    // key has exactly one heap entry, so set and heap shrink together.
    while (!byTime_.empty() && byTime_.top().first < nowSeconds) {
        keys_.erase(byTime_.top().second);
        byTime_.pop();
    }
    // A repeated claim returns before touching the heap, so it does not prolong the first entry.
    if (!keys_.insert(key).second) return false;
    byTime_.emplace(untilSeconds, std::move(key));
    return true;
}

size_t MemoryNonceStore::Size() const {
    // The mutex is not declared mutable, so the cast is what lets a const method lock it. The size
    // includes expired entries that no claim has dropped yet.
    std::lock_guard lock(const_cast<std::mutex&>(mutex_));
    return keys_.size();
}

// ---- Redis ----

RedisNonceStore::Address RedisNonceStore::ParseUrl(const std::string& url) {
    const std::string scheme = "redis://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        throw std::invalid_argument("--redis wants redis://HOST[:PORT][/DB], got \"" + url + "\"");
    Address a;
    std::string rest = url.substr(scheme.size());
    // The order of the cuts matters: credentials go first, at the last '@', so a password may
    // contain '@', '/' or ':'. After the scheme, ":p@ss@cache:6380/2" gives password "p@ss",
    // database 2, port 6380 and host "cache".
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        std::string auth = rest.substr(0, at);
        rest = rest.substr(at + 1);
        auto colon = auth.find(':');
        a.password = colon == std::string::npos ? auth : auth.substr(colon + 1);
    }
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        std::string db = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
        if (!db.empty()) {
            // The length and digit checks come before stoi, so it can neither overflow nor meet a
            // non-digit; the port below is checked in the same order.
            if (db.find_first_not_of("0123456789") != std::string::npos || db.size() > 4)
                throw std::invalid_argument("Redis database must be a number 0..9999, got \"" +
                                            db + "\"");
            a.db = std::stoi(db);
        }
    }
    if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > 65535)
            throw std::invalid_argument("Redis port must be 1..65535, got \"" + port + "\"");
        a.port = std::stoi(port);
    }
    // A part left out of the URL keeps its default from Address.
    if (!rest.empty()) a.host = rest;
    return a;
}

// One RESP connection: commands as arrays of bulk strings, one reply read back.
class RedisNonceStore::Connection {
public:
    explicit Connection(const Address& a) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int rc = getaddrinfo(a.host.c_str(), std::to_string(a.port).c_str(), &hints, &list);
        if (rc != 0)
            throw std::runtime_error("Redis host " + a.host + ": " + gai_strerror(rc));
        std::string why = "no address";
        // Tries the resolved addresses in turn until one connects; `why` keeps the last connect
        // error for the message.
        for (addrinfo* p = list; p && fd_ < 0; p = p->ai_next) {
            int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol);
            if (fd < 0) continue;
            if (::connect(fd, p->ai_addr, p->ai_addrlen) == 0) {
                // One small command, then its answer: nothing to gain from waiting to batch.
                int yes = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
                fd_ = fd;
            } else {
                why = std::strerror(errno);
                ::close(fd);
            }
        }
        freeaddrinfo(list);
        if (fd_ < 0)
            throw std::runtime_error("cannot connect to Redis at " + a.host + ":" +
                                     std::to_string(a.port) + ": " + why);
        // Authentication goes first, because a server with a password refuses SELECT before it.
        if (!a.password.empty()) Expect(Command({"AUTH", a.password}), "+OK", "AUTH");
        if (a.db != 0) Expect(Command({"SELECT", std::to_string(a.db)}), "+OK", "SELECT");
    }
    ~Connection() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Sends one command and returns its reply line ("+OK", "$-1", ":1", "-ERR ...").
    std::string Command(const std::vector<std::string>& words) {
        // Appended piece by piece: gcc 12 takes "literal" + temporary for an overlapping copy.
        std::string out(1, '*');
        // Each word carries its byte length, so a nonce with spaces or line breaks cannot alter
        // the command. PING alone becomes "*1\r\n$4\r\nPING\r\n".
        out += std::to_string(words.size());
        out += "\r\n";
        for (const auto& w : words) {
            out += '$';
            out += std::to_string(w.size());
            out += "\r\n";
            out += w;
            out += "\r\n";
        }
        // send may take only part of the command, so the loop goes on from what was sent.
        for (size_t sent = 0; sent < out.size();) {
            ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error(std::string("Redis: ") + std::strerror(errno));
            sent += static_cast<size_t>(n);
        }
        std::string line = ReadLine();
        if (line.size() > 1 && line[0] == '$' && line != "$-1") {  // a bulk reply: skip its bytes
            // The two extra bytes are the line end after the bulk data. Reading the data off keeps
            // it from being taken for the next command's reply.
            long len = std::stol(line.substr(1));
            std::string skip;
            while (static_cast<long>(skip.size()) < len + 2) skip += ReadChunk();
        }
        return line;
    }

private:
    static void Expect(const std::string& got, const std::string& want, const char* what) {
        if (got != want) throw std::runtime_error(std::string("Redis ") + what + ": " + got);
    }

    std::string ReadChunk() {
        // Bytes left behind the last line are handed out before the socket is read.
        if (pos_ < buf_.size()) {
            std::string rest = buf_.substr(pos_);
            buf_.clear();
            pos_ = 0;
            return rest;
        }
        char tmp[512];
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) throw std::runtime_error("Redis did not answer in 5 s");
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) throw std::runtime_error("Redis closed the connection");
        return std::string(tmp, static_cast<size_t>(n));
    }

    std::string ReadLine() {
        while (true) {
            auto crlf = buf_.find("\r\n", pos_);
            if (crlf != std::string::npos) {
                std::string line = buf_.substr(pos_, crlf - pos_);
                pos_ = crlf + 2;
                // Emptying a fully consumed buffer keeps it from growing over a connection's life.
                if (pos_ == buf_.size()) buf_.clear(), pos_ = 0;
                return line;
            }
            if (buf_.size() > 65536) throw std::runtime_error("Redis reply line too long");
            std::string more = ReadChunk();
            buf_ += more;
        }
    }

    int fd_ = -1;
    std::string buf_;
    size_t pos_ = 0;
};

RedisNonceStore::RedisNonceStore(const std::string& url) : address_(ParseUrl(url)) {
    auto c = std::make_unique<Connection>(address_);
    std::string pong = c->Command({"PING"});
    if (pong != "+PONG") throw std::runtime_error("Redis PING answered " + pong);
    Give(std::move(c));
}

// Defined here because the header only declares Connection, and destroying the pool needs the full
// type.
RedisNonceStore::~RedisNonceStore() = default;

std::unique_ptr<RedisNonceStore::Connection> RedisNonceStore::Take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
    }
    // Connects outside the lock, so a slow connection does not hold up threads that could use an
    // idle one.
    return std::make_unique<Connection>(address_);
}

void RedisNonceStore::Give(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    // Beyond 64 idle connections, the one given back is closed when `c` goes out of scope.
    if (idle_.size() < 64) idle_.push_back(std::move(c));
}

bool RedisNonceStore::Claim(const std::string& deviceId, const std::string& nonce,
                            int64_t untilSeconds, int64_t nowSeconds) {
    // The extra second keeps the key through untilSeconds itself, as the memory store does: until
    // 105 at time 100 gives 6000 ms. The floor of one second matters because Redis rejects an
    // expiry of zero or less.
    int64_t ttlMs = std::max<int64_t>(1, untilSeconds - nowSeconds + 1) * 1000;
    std::vector<std::string> cmd = {"SET", "kavri:" + NonceKey(deviceId, nonce), "1", "NX", "PX",
                                    std::to_string(ttlMs)};
    std::string reply;
    try {
        auto c = Take();
        reply = c->Command(cmd);
        // Given back before the reply is judged, since an error reply still leaves the connection
        // usable.
        Give(std::move(c));
    } catch (const std::runtime_error&) {
        // A connection that failed (Redis restarted) is dropped; one fresh attempt.
        auto c = std::make_unique<Connection>(address_);
        reply = c->Command(cmd);
        Give(std::move(c));
    }
    if (reply == "+OK") return true;
    // NX makes Redis answer null when the key exists; "$-1" is the older protocol's form of null
    // and "_" the newer one's.
    if (reply == "$-1" || reply == "_") return false;
    throw std::runtime_error("Redis SET answered " + reply);
}

}  // namespace refserver
