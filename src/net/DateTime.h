// A date-time as the shell and the hot-update code exchange it: 100-ns ticks
// since 0001-01-01 00:00 (proleptic Gregorian calendar) plus a kind that says
// whether the value is local wall time, UTC, or not stated. Arithmetic and
// comparison look at the ticks only, whatever the kinds.
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace Kavri::Tools {

enum class DateTimeKind { Unspecified = 0, Utc = 1, Local = 2 };

class DateTime {
public:
    using Duration = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

    static constexpr int64_t TicksPerMillisecond = 10'000;
    static constexpr int64_t TicksPerSecond = 10'000'000;
    static constexpr int64_t TicksPerDay = 864'000'000'000;
    // 9999-12-31 23:59:59.9999999
    static constexpr int64_t MaxTicks = 3'155'378'975'999'999'999;

    // 0001-01-01 00:00, unspecified.
    constexpr DateTime() = default;
    // Throws std::out_of_range outside 0 .. MaxTicks.
    explicit DateTime(int64_t ticks, DateTimeKind kind = DateTimeKind::Unspecified);
    // Throws std::out_of_range for a date or time that does not exist.
    DateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
             int millisecond = 0, DateTimeKind kind = DateTimeKind::Unspecified);

    // Local wall time now (kind Local); UTC now (kind Utc).
    static DateTime Now();
    static DateTime UtcNow();

    // Accepted forms (ASCII white space around the text is ignored):
    //   2026-12-23                      midnight, unspecified
    //   2026-12-23T10:20  2026-12-23 10:20:30  2026-12-23T10:20:30.1234567
    //                                   unspecified (1 to 7 fraction digits)
    //   ...10:20:30Z  ...10:20:30+08:00  ...10:20:30-03:30
    //                                   the instant converted to local wall
    //                                   time, kind Local
    // Fields must exist in the calendar (no month 13, no Feb 30, no hour 24,
    // no second 60); offsets up to ±14:00. Anything else throws
    // std::invalid_argument naming the text.
    static DateTime Parse(std::string_view text);
    static std::optional<DateTime> TryParse(std::string_view text);

    int64_t Ticks() const { return ticks_; }
    DateTimeKind Kind() const { return kind_; }
    int Year() const;
    int Month() const;
    int Day() const;
    int Hour() const;
    int Minute() const;
    int Second() const;
    int Millisecond() const;

    // 00:00 of the same calendar day, same kind.
    DateTime Date() const;
    // Each throws std::out_of_range when the result leaves the calendar.
    DateTime AddTicks(int64_t ticks) const;
    // Rounded to the nearest millisecond, halves away from zero.
    DateTime AddSeconds(double seconds) const;
    DateTime AddMilliseconds(double milliseconds) const;
    // A UTC (or unspecified) value as local wall time, kind Local; a Local value is returned as is.
    DateTime ToLocalTime() const;

    // "2026-12-23 10:20:30", with ".1234567" (trailing zeros dropped) when
    // there is a fraction; the kind is not written.
    std::string ToString() const;

    Duration operator-(const DateTime& other) const { return Duration(ticks_ - other.ticks_); }
    bool operator==(const DateTime& other) const { return ticks_ == other.ticks_; }
    std::strong_ordering operator<=>(const DateTime& other) const {
        return ticks_ <=> other.ticks_;
    }

private:
    int64_t ticks_ = 0;
    DateTimeKind kind_ = DateTimeKind::Unspecified;
};

std::ostream& operator<<(std::ostream& os, const DateTime& dt);

}  // namespace Kavri::Tools
