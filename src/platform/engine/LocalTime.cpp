/*
 * Reads the system clock as ticks and asks the C library for the zone offset at a given instant. A
 * fixed time set for tests replaces the clock in UtcNowTicks but leaves the offset lookup alone.
 */
#include "platform/engine/LocalTime.h"

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>

namespace plat::engine {

namespace {
std::optional<int64_t>& FixedNow() {
    static std::optional<int64_t> ticks;
    return ticks;
}
}  // namespace

int64_t UtcNowTicks() {
    if (FixedNow()) return *FixedNow();
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, kTicksPerSecond>>;
    auto sinceEpoch =
        std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
    // One second after the Unix epoch gives kUnixEpochTicks + 10,000,000.
    return kUnixEpochTicks + sinceEpoch.count();
}

int64_t LocalUtcOffsetSeconds(int64_t unixSeconds) {
    ::tzset();  // pick up a changed TZ (localtime_r need not do it)
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr)
        throw std::out_of_range("local time zone: no local time for " +
                                std::to_string(unixSeconds));
    // Seconds east of UTC, so a zone one hour ahead gives 3600 and one west of UTC gives a
    // negative value.
    return local.tm_gmtoff;
}

void SetUtcNowForTests(std::optional<int64_t> ticks) {
    FixedNow() = ticks;
}

}  // namespace plat::engine
