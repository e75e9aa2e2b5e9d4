// The wall clock and the local time zone, for the shell's date-time type
// (100-ns ticks since 0001-01-01 00:00). The zone is the C library's: the TZ
// environment variable, else the system zone; a change of TZ is seen on the
// next call.
#pragma once
#include <cstdint>
#include <optional>

namespace plat::engine {

inline constexpr int64_t kTicksPerSecond = 10'000'000;
// Ticks from 0001-01-01 00:00 to 1970-01-01 00:00.
inline constexpr int64_t kUnixEpochTicks = 621'355'968'000'000'000;

// Now as UTC ticks since 0001-01-01 00:00 (system clock, 100-ns resolution).
int64_t UtcNowTicks();

// Seconds to add to UTC to get local wall time at the UTC instant
// `unixSeconds` (seconds since 1970-01-01 00:00 UTC); daylight saving and
// historic changes of the zone included.
int64_t LocalUtcOffsetSeconds(int64_t unixSeconds);

// Tests: makes UtcNowTicks answer `ticks` until called with std::nullopt.
void SetUtcNowForTests(std::optional<int64_t> ticks);

}  // namespace plat::engine
