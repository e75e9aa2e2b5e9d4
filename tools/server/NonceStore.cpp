/*
 * Records which nonce a device has used and with what digest, in memory or in Redis, so that a
 * claim comes out as New, Repeat (same digest) or Conflict (another digest). Both stores build
 * their key with NonceKey. The memory store checks and inserts under one mutex; the Redis store
 * leaves that to a single SET with NX, on a connection that Take gets from a pool or opens and
 * Give puts back. An exception between Take and Give destroys the connection instead.
 */
#include "NonceStore.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

namespace refserver {

// The length keeps two pairs from sharing a key when an id holds a colon: "a:b" with "c" gives
// "nonce:3:a:b:c", while "a" with "b:c" gives "nonce:1:a:b:c".
std::string NonceKey(const std::string& deviceId, const std::string& nonce) {
    return "nonce:" + std::to_string(deviceId.size()) + ":" + deviceId + ":" + nonce;
}

ClaimResult MemoryNonceStore::Claim(const std::string& deviceId, const std::string& nonce,
                                    const std::string& digest, int64_t untilSeconds,
                                    int64_t nowSeconds) {
    std::string key = NonceKey(deviceId, nonce);
    std::lock_guard lock(mutex_);
    // Sweeps before looking up, so an expired nonce counts as new again. An entry whose time
    // equals nowSeconds is kept. The loop relies on byTime_ having its earliest time on top.
    while (!byTime_.empty() && byTime_.top().first < nowSeconds) {
        digests_.erase(byTime_.top().second);
        byTime_.pop();
    }
    auto [it, inserted] = digests_.emplace(key, digest);
    // A repeated claim leaves the first digest and its time as they were, so byTime_ holds one
    // entry per key and the sweep erases the right one.
    if (!inserted) return it->second == digest ? ClaimResult::Repeat : ClaimResult::Conflict;
    byTime_.emplace(untilSeconds, std::move(key));
    return ClaimResult::New;
}

// Counts expired entries too, until the next Claim sweeps them.
uint64_t MemoryNonceStore::Size() {
    std::lock_guard lock(mutex_);
    return digests_.size();
}

// ---- Redis ----

RedisNonceStore::Address RedisNonceStore::ParseUrl(const std::string& url) {
    const std::string scheme = "redis://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        throw std::invalid_argument("--redis wants redis://[[USER]:PASSWORD@]HOST[:PORT][/DB], got \"" + url + "\"");
    Address a;
    std::string rest = url.substr(scheme.size());
    // The last '@' ends the credentials and the first ':' splits them, so a password may hold
    // both: "u:p:q@r@host" gives user "u", password "p:q@r" and host "host". Without a colon the
    // whole part is the password.
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        std::string auth = rest.substr(0, at);
        rest = rest.substr(at + 1);
        auto colon = auth.find(':');
        if (colon == std::string::npos) {
            a.password = auth;
        } else {
            a.user = auth.substr(0, colon);
            a.password = auth.substr(colon + 1);
        }
    }
    if (auto slash = rest.find('/'); slash != std::string::npos) {
        std::string db = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
        if (!db.empty()) {
            // At most four digits, so stoi cannot overflow. A bare trailing slash keeps the
            // default database.
            if (db.find_first_not_of("0123456789") != std::string::npos || db.size() > 4)
                throw std::invalid_argument("Redis database must be a number 0..9999, got \"" +
                                            db + "\"");
            a.db = std::stoi(db);
        }
    }
    if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        std::string port = rest.substr(colon + 1);
        rest = rest.substr(0, colon);
        // The tests run from left to right: stoi is reached only with one to five digits, where it
        // can neither throw nor overflow.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
            std::stoi(port) > 65535)
            throw std::invalid_argument("Redis port must be 1..65535, got \"" + port + "\"");
        a.port = std::stoi(port);
    }
    if (!rest.empty()) a.host = rest;
    return a;
}

namespace {

struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// Splits the time into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
timeval TimeVal(std::chrono::milliseconds ms) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return tv;
}

// A connection that cannot be trusted with another command: closed, and the claim is
// tried once more on a fresh one.
class ConnectionLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string ReplyText(const redisReply& r) {
    return r.str ? std::string(r.str, r.len) : std::string();
}

}  // namespace

class RedisNonceStore::Connection {
public:
    Connection(const Address& a, std::chrono::milliseconds timeout) {
        ctx_ = redisConnectWithTimeout(a.host.c_str(), a.port, TimeVal(timeout));
        if (!ctx_) throw std::runtime_error("cannot connect to Redis: out of memory");
        if (ctx_->err) {
            // Copied because the text lives in the context, which the next line frees.
            std::string why = ctx_->errstr;
            redisFree(ctx_);
            ctx_ = nullptr;
            throw std::runtime_error("cannot connect to Redis at " + a.host + ":" +
                                     std::to_string(a.port) + ": " + why);
        }
        // The connect time-out covers just the connecting; this one bounds the commands, so a
        // silent server cannot block a claim without end.
        redisSetTimeout(ctx_, TimeVal(timeout));
        if (!a.password.empty()) {
            Reply r = a.user.empty() ? Command({"AUTH", a.password})
                                     : Command({"AUTH", a.user, a.password});
            ExpectOk(*r, "AUTH");
        }
        // A new connection starts in database 0, so SELECT is needed only for another one.
        if (a.db != 0) ExpectOk(*Command({"SELECT", std::to_string(a.db)}), "SELECT");
    }
    ~Connection() {
        if (ctx_) redisFree(ctx_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One command and its whole reply. Throws ConnectionLost when the connection failed,
    // the reply did not come in time or was malformed, or more bytes followed it than
    // the one reply (out of step: whatever they are, they belong to no command of ours).
    Reply Command(const std::vector<std::string>& words) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& w : words) {
            argv.push_back(w.data());
            // Lengths go along with the pointers, so a nonce or id with spaces, line breaks or
            // zero bytes stays one argument. The pointers borrow from `words`, which outlives the
            // call.
            lens.push_back(w.size());
        }
        auto* raw = static_cast<redisReply*>(
            redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
        // Only the command name goes into the message, which keeps the password of an AUTH out of
        // it.
        if (!raw) throw ConnectionLost(std::string("Redis ") + words[0] + ": " + ctx_->errstr);
        // Takes ownership before the check below, so the reply is freed if that throws.
        Reply r(raw);
        if (ctx_->reader && ctx_->reader->pos < ctx_->reader->len)
            throw ConnectionLost(std::string("Redis ") + words[0] +
                                 ": more bytes than one reply (connection out of step)");
        return r;
    }

private:
    static void ExpectOk(const redisReply& r, const char* what) {
        if (r.type != REDIS_REPLY_STATUS || ReplyText(r) != "OK")
            throw std::runtime_error(std::string("Redis ") + what + ": " + ReplyText(r));
    }

    redisContext* ctx_ = nullptr;
};

RedisNonceStore::RedisNonceStore(const std::string& url, std::chrono::milliseconds timeout)
    : address_(ParseUrl(url)), timeout_(timeout) {
    // Connects at once, so a wrong address, password or database shows at start and not at the
    // first claim. The connection that was tried becomes the first one in the pool.
    auto c = std::make_unique<Connection>(address_, timeout_);
    Reply pong = c->Command({"PING"});
    if (pong->type != REDIS_REPLY_STATUS || ReplyText(*pong) != "PONG")
        throw std::runtime_error("Redis PING answered " + ReplyText(*pong));
    Give(std::move(c));
}

RedisNonceStore::~RedisNonceStore() = default;

// Prefers the connection given back last and opens a new one when none is idle, without waiting
// for another caller. The lock is released before connecting, so a slow connect does not hold up
// other threads.
std::unique_ptr<RedisNonceStore::Connection> RedisNonceStore::Take() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
    }
    try {
        return std::make_unique<Connection>(address_, timeout_);
    } catch (const std::runtime_error& e) {
        // Any failure to connect or log in becomes a ConnectionLost, so Claim tries those once
        // more as well.
        throw ConnectionLost(e.what());
    }
}

void RedisNonceStore::Give(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mutex_);
    // The limit is on idle connections, not on those in use. Beyond 64 the connection is closed
    // when `c` goes out of scope.
    if (idle_.size() < 64) idle_.push_back(std::move(c));
}

ClaimResult RedisNonceStore::Claim(const std::string& deviceId, const std::string& nonce,
                                   const std::string& digest, int64_t untilSeconds,
                                   int64_t nowSeconds) {
    // The extra second keeps the key through untilSeconds itself, like the memory store: until
    // 1000 and now 940 give 61000 ms. A time already past gives 1000 ms, since Redis refuses an
    // expiry that is not positive.
    int64_t ttlMs = std::max<int64_t>(1, untilSeconds - nowSeconds + 1) * 1000;
    std::string key = "kavri:" + NonceKey(deviceId, nonce);
    for (int attempt = 0;; ++attempt) {
        try {
            auto c = Take();
            // NX makes the check and the write one step in Redis, so of several servers claiming
            // the same key at once just one gets OK. The expiry goes in the same command, so no
            // key is left without one.
            Reply set = c->Command({"SET", key, digest, "NX", "PX", std::to_string(ttlMs)});
            std::optional<ClaimResult> result;
            // If an earlier attempt stored the key but its reply was lost, the retry lands in the
            // branch below, finds its own digest and reports Repeat.
            if (set->type == REDIS_REPLY_STATUS && ReplyText(*set) == "OK") {
                result = ClaimResult::New;
            } else if (set->type == REDIS_REPLY_NIL) {
                // Taken before: by this same request, or by another one.
                Reply got = c->Command({"GET", key});
                if (got->type == REDIS_REPLY_STRING)
                    result = ReplyText(*got) == digest ? ClaimResult::Repeat
                                                       : ClaimResult::Conflict;
                else if (got->type == REDIS_REPLY_NIL)
                    result = ClaimResult::Conflict;  // expired in between: it was used
                else if (got->type != REDIS_REPLY_ERROR)
                    throw ConnectionLost("Redis GET answered a reply of type " +
                                         std::to_string(got->type));
                else
                    set = std::move(got);  // the error below
            } else if (set->type != REDIS_REPLY_ERROR) {
                throw ConnectionLost("Redis SET answered a reply of type " +
                                     std::to_string(set->type));
            }
            Give(std::move(c));  // error replies are whole replies: the connection is fine
            if (result) return *result;
            std::string error = ReplyText(*set);
            // Tests for the prefix with which Redis refuses writes at its memory limit, so that
            // callers can tell a full store from other errors. Neither error is retried.
            if (error.rfind("OOM", 0) == 0) throw NonceStoreFull("Redis is full: " + error);
            throw std::runtime_error("Redis SET answered " + error);
        } catch (const ConnectionLost& e) {
            // ConnectionLost is known only inside this source, so the second failure leaves as a
            // plain runtime_error.
            if (attempt > 0) throw std::runtime_error(e.what());
            // A lost connection most often means Redis restarted: then every idle one is
            // dead too, and the retry must not take another of them.
            std::lock_guard lock(mutex_);
            idle_.clear();
        }
    }
}

// DBSIZE counts all keys of the selected database, including any that other programs keep there.
// Unlike Claim, this makes a single attempt.
uint64_t RedisNonceStore::Size() {
    try {
        auto c = Take();
        Reply r = c->Command({"DBSIZE"});
        if (r->type != REDIS_REPLY_INTEGER)
            throw std::runtime_error("Redis DBSIZE answered " + ReplyText(*r));
        Give(std::move(c));
        return static_cast<uint64_t>(r->integer);
    } catch (const ConnectionLost& e) {
        throw std::runtime_error(e.what());
    }
}

}  // namespace refserver
