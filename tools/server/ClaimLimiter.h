// How many signed queries one device id and one client address may have checked per
// window: past either limit the query is answered 429 with the seconds until the window
// ends. This bounds what a flood of valid queries (each a new nonce) adds to the nonce
// store, and the limiter's own tables are emptied at every window's end.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace refserver {

class ClaimLimiter {
public:
    // A limit of 0 is no limit.
    ClaimLimiter(uint32_t perDevice, uint32_t perAddress, int64_t windowSeconds);

    // 0 when the query may go on (it is counted for both); otherwise the seconds until
    // the window ends (nothing is counted).
    int64_t Admit(const std::string& deviceId, const std::string& address, int64_t nowSeconds);
    // Entries in the tables now (for the stats).
    size_t Size();

private:
    uint32_t perDevice_, perAddress_;
    int64_t window_;
    std::mutex mutex_;
    int64_t windowStart_ = 0;
    std::unordered_map<std::string, uint32_t> devices_, addresses_;
};

}  // namespace refserver
