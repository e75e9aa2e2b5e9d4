// Where the update route remembers the nonces it has accepted, keyed by device and nonce,
// until the request could no longer be accepted anyway. In memory for one process, or in
// Redis so that a nonce used on one replica is refused by every other.
//
// Under each nonce the store keeps a digest of the whole request, so a claim is
// idempotent: the same request sent again (a proxy retrying it on the next replica, a
// client retrying after a time-out) is recognised as the same, while another request
// under a used nonce is a replay.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace refserver {

enum class ClaimResult {
    New,       // first seen: recorded now
    Repeat,    // recorded before with the same digest: the same request again
    Conflict,  // recorded before with another digest: a replay
};

// The store refused to record for lack of memory (Redis at its maxmemory).
class NonceStoreFull : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NonceStore {
public:
    virtual ~NonceStore() = default;
    // Records (device, nonce) with `digest` until `untilSeconds`.
    // Throws std::runtime_error when the store cannot be reached or answers nonsense,
    // NonceStoreFull when it has no room.
    virtual ClaimResult Claim(const std::string& deviceId, const std::string& nonce,
                              const std::string& digest, int64_t untilSeconds,
                              int64_t nowSeconds) = 0;
    // Entries held now (for the stats); throws std::runtime_error like Claim.
    virtual uint64_t Size() = 0;
};

// Entries expire in time order: each claim first drops the entries whose time has
// passed, so the cost of the clean-up follows what expires, not the size of the store.
class MemoryNonceStore : public NonceStore {
public:
    ClaimResult Claim(const std::string& deviceId, const std::string& nonce,
                      const std::string& digest, int64_t untilSeconds,
                      int64_t nowSeconds) override;
    uint64_t Size() override;

private:
    using Entry = std::pair<int64_t, std::string>;  // until, key
    std::mutex mutex_;
    std::unordered_map<std::string, std::string> digests_;  // key -> digest
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> byTime_;
};

// "redis://[[user]:password@]host[:port][/db]" over hiredis. A small pool of
// connections, each used by one thread at a time; every command waits at most
// `timeout` for its reply. A connection that failed, timed out or answered out of step
// is closed, never reused, so no late reply can be read as another command's.
class RedisNonceStore : public NonceStore {
public:
    // Connects once to check the address; throws std::runtime_error with the reason.
    explicit RedisNonceStore(const std::string& url,
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    ~RedisNonceStore() override;
    // SET key digest NX PX ttl; on a key already there, GET compares the digests. A
    // connection failure is retried once on a fresh connection (the claim is idempotent).
    ClaimResult Claim(const std::string& deviceId, const std::string& nonce,
                      const std::string& digest, int64_t untilSeconds,
                      int64_t nowSeconds) override;
    // DBSIZE: the keys of the store's database (give the store a database of its own).
    uint64_t Size() override;

    struct Address {
        std::string host = "127.0.0.1";
        int port = 6379;
        std::string user;
        std::string password;
        int db = 0;
    };
    // Throws std::invalid_argument naming what is wrong with the URL.
    static Address ParseUrl(const std::string& url);

    class Connection;

private:
    std::unique_ptr<Connection> Take();
    void Give(std::unique_ptr<Connection> c);

    Address address_;
    std::chrono::milliseconds timeout_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

// The key both stores use: device and nonce, each length-prefixed so no pair of values
// can spell another pair's key.
std::string NonceKey(const std::string& deviceId, const std::string& nonce);

}  // namespace refserver
