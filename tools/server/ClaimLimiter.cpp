/*
 * Admits or refuses queries by counting them per device id and per address in fixed windows; Admit
 * checks both limits before it raises either count.
 */
#include "ClaimLimiter.h"

namespace refserver {

ClaimLimiter::ClaimLimiter(uint32_t perDevice, uint32_t perAddress, int64_t windowSeconds)
    : perDevice_(perDevice), perAddress_(perAddress), window_(windowSeconds > 0 ? windowSeconds : 1) {}

int64_t ClaimLimiter::Admit(const std::string& deviceId, const std::string& address,
                            int64_t now) {
    if (perDevice_ == 0 && perAddress_ == 0) return 0;
    std::lock_guard lock(mutex_);
    // Rounds down to a multiple of the window: with a window of 60, now 130 gives start 120 and a
    // wait of 50.
    int64_t start = now - now % window_;
    if (start != windowStart_) {
        windowStart_ = start;
        devices_.clear();
        addresses_.clear();
    }
    int64_t wait = start + window_ - now;
    uint32_t* device = nullptr;
    uint32_t* from = nullptr;
    if (perDevice_ > 0) {
        auto it = devices_.find(deviceId);
        if (it != devices_.end() && it->second >= perDevice_) return wait;
        if (it != devices_.end()) device = &it->second;
    }
    if (perAddress_ > 0) {
        auto it = addresses_.find(address);
        if (it != addresses_.end() && it->second >= perAddress_) return wait;
        from = &(it != addresses_.end() ? it->second : addresses_[address]);
    }
    // A new device gets its entry only after the address check has passed, so refused queries do
    // not grow devices_.
    if (perDevice_ > 0 && !device) device = &devices_[deviceId];
    if (device) ++*device;
    if (from) ++*from;
    return 0;
}

size_t ClaimLimiter::Size() {
    std::lock_guard lock(mutex_);
    return devices_.size() + addresses_.size();
}

}  // namespace refserver
