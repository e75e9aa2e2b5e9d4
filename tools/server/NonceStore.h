// Where the update route remembers the nonces it has accepted, keyed by device and nonce,
// until the request could no longer be accepted anyway. In memory for one process, or in
// Redis so that a nonce used on one replica is refused by every other.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_set>
#include <vector>

namespace refserver {

class NonceStore {
public:
    virtual ~NonceStore() = default;
    // Records (device, nonce) until `untilSeconds`; false when it was recorded already.
    // Throws std::runtime_error when the store cannot be reached.
    virtual bool Claim(const std::string& deviceId, const std::string& nonce, int64_t untilSeconds,
                       int64_t nowSeconds) = 0;
};

// Entries expire in time order: each claim first drops the entries whose time has
// passed, so the cost of the clean-up follows what expires, not the size of the store.
class MemoryNonceStore : public NonceStore {
public:
    bool Claim(const std::string& deviceId, const std::string& nonce, int64_t untilSeconds,
               int64_t nowSeconds) override;
    size_t Size() const;

private:
    using Entry = std::pair<int64_t, std::string>;  // until, key
    std::mutex mutex_;
    std::unordered_set<std::string> keys_;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> byTime_;
};

// "redis://[:password@]host[:port][/db]". One connection per calling thread at a time
// (a small pool); SET key 1 NX PX ttl claims a key atomically on the Redis side.
class RedisNonceStore : public NonceStore {
public:
    // Connects once to check the address; throws std::runtime_error with the reason.
    explicit RedisNonceStore(const std::string& url);
    ~RedisNonceStore() override;
    bool Claim(const std::string& deviceId, const std::string& nonce, int64_t untilSeconds,
               int64_t nowSeconds) override;

    struct Address {
        std::string host = "127.0.0.1";
        int port = 6379;
        std::string password;
        int db = 0;
    };
    // Throws std::invalid_argument naming what is wrong with the URL.
    static Address ParseUrl(const std::string& url);

private:
    class Connection;
    std::unique_ptr<Connection> Take();
    void Give(std::unique_ptr<Connection> c);

    Address address_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

// The key both stores use: device and nonce, each length-prefixed so no pair of values
// can spell another pair's key.
std::string NonceKey(const std::string& deviceId, const std::string& nonce);

}  // namespace refserver
