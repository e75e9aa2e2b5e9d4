// Pins the process's local time zone (TZ + tzset) and, optionally, "now" for
// one test, and restores both afterwards.
#pragma once
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/engine/LocalTime.h"

namespace net_test {

class PinnedZone {
public:
    explicit PinnedZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~PinnedZone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
        plat::engine::SetUtcNowForTests(std::nullopt);
    }
    PinnedZone(const PinnedZone&) = delete;
    PinnedZone& operator=(const PinnedZone&) = delete;

    // Fixes "now" at `unixSeconds` + `extraTicks` (100 ns) UTC.
    static void FixNow(int64_t unixSeconds, int64_t extraTicks = 0) {
        plat::engine::SetUtcNowForTests(plat::engine::kUnixEpochTicks +
                                        unixSeconds * plat::engine::kTicksPerSecond + extraTicks);
    }

private:
    std::optional<std::string> old_;
};

// POSIX zone texts: no time-zone database needed.
inline constexpr const char* kTokyo = "JST-9";
inline constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
inline constexpr const char* kUtc = "UTC0";

}  // namespace net_test
