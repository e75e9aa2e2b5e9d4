#include "platform/engine/Clock.h"

#include <time.h>

namespace plat::engine {

namespace {

// Seconds on the clock that keeps counting while the device is suspended. The
// source is chosen once, so readings never mix two clocks.
double BootSeconds() {
#ifdef CLOCK_BOOTTIME
    static const bool boot = [] {
        timespec ts{};
        return ::clock_gettime(CLOCK_BOOTTIME, &ts) == 0;
    }();
    if (boot) {
        timespec ts{};
        ::clock_gettime(CLOCK_BOOTTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
#endif
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RealClock::RealClock() : start_(std::chrono::steady_clock::now()), bootStart_(BootSeconds()) {}

double RealClock::NowCountingSuspend() const {
    return BootSeconds() - bootStart_;
}

}  // namespace plat::engine
