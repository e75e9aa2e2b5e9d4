/*
 * Converts between tick counts, calendar fields and text, using integer day arithmetic. Text goes
 * through ParseImpl, which reads it with a Scanner, checks the fields and turns them into ticks by
 * way of DaysFromCivil; the date getters and ToString go the opposite way through CivilFromDays.
 * Both day algorithms count from 1970-01-01 while ticks count from 0001-01-01, so kDaysTo0001 is
 * subtracted going in and added coming out. UtcToLocalTicks applies the time zone; its result can
 * leave the calendar, so it is range-checked before it becomes a DateTime.
 */
#include "net/DateTime.h"

#include <cmath>
#include <ostream>
#include <stdexcept>

#include "platform/engine/LocalTime.h"

namespace Kavri::Tools {

namespace {

// Days from 1970-01-01 to y-m-d, proleptic Gregorian (H. Hinnant's algorithm).
constexpr int64_t DaysFromCivil(int64_t y, int m, int d) {
    // Years run from March here, which puts the leap day at the end: January and February belong
    // to the year before. 1970-01-01 becomes year 1969 with doy 306, giving era 4 and doe 135080,
    // and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t year;
    int month;
    int day;
};

// Inverse of DaysFromCivil, undoing its steps: 400-year era, year of the era, day of the
// March-based year, month. Subtracting 146096 first makes the division round down for negative day
// counts.
constexpr Civil CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Takes out the leap days gathered so far, so that dividing by 365 cannot run into the next
    // year on the last day of a 4-, 100- or 400-year cycle.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // mp counts months from March, so January and February (m <= 2) get back the year that
    // DaysFromCivil took off.
    return {yoe + era * 400 + (m <= 2), m, d};
}

constexpr int64_t kDaysTo0001 = DaysFromCivil(1, 1, 1);  // negative: 0001-01-01 before 1970
// The engine's UTC ticks are used as DateTime ticks without conversion, which holds only while
// both count from the same day.
static_assert(-kDaysTo0001 * DateTime::TicksPerDay == plat::engine::kUnixEpochTicks);

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}
// `m` must be 1 to 12, since it indexes the table; ValidDate tests the month before it calls this.
int DaysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool ValidDate(int y, int m, int d) {
    return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

// Division rounding down for either sign, where "/" rounds toward zero: half a second before 1970
// is -5,000,000 ticks, which "/" would put in second 0 and this puts in second -1.
int64_t FloorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Local wall-time ticks of the UTC instant `utcTicks`.
int64_t UtcToLocalTicks(int64_t utcTicks) {
    // The zone offset is looked up for this very instant, so a past or future date gets the offset
    // in force then, not today's.
    int64_t unixSeconds =
        FloorDiv(utcTicks - plat::engine::kUnixEpochTicks, DateTime::TicksPerSecond);
    return utcTicks + plat::engine::LocalUtcOffsetSeconds(unixSeconds) * DateTime::TicksPerSecond;
}

// Forward-only reader over the trimmed text. A failed Digits or Fraction may already have moved
// past some characters; ParseImpl gives up on such a failure, so nothing needs to step back. The
// text is only viewed and must outlive the scanner.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool AtEnd() const { return i_ == s_.size(); }
    char Peek() const { return AtEnd() ? '\0' : s_[i_]; }
    bool Take(char c) {
        if (Peek() != c) return false;
        ++i_;
        return true;
    }
    // Exactly `n` decimal digits.
    bool Digits(int n, int& out) {
        out = 0;
        for (int k = 0; k < n; ++k) {
            char c = Peek();
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
            ++i_;
        }
        return true;
    }
    // 1..7 digits of a fraction of a second, as ticks.
    bool Fraction(int64_t& ticks) {
        int count = 0;
        ticks = 0;
        while (Peek() >= '0' && Peek() <= '9') {
            if (++count > 7) return false;
            ticks = ticks * 10 + (s_[i_++] - '0');
        }
        if (count == 0) return false;
        // Scales a short fraction up to seven digits, the size of a tick: "5" is read as 5 and
        // becomes 5,000,000 ticks, half a second.
        for (int k = count; k < 7; ++k) ticks *= 10;
        return true;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// Shared by Parse and TryParse. Bad input gives nullopt, and ranges are checked before a DateTime
// is built, so that its throwing constructor is not what rejects a text.
std::optional<DateTime> ParseImpl(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);

    Scanner in(text);
    int year, month, day;
    if (!in.Digits(4, year) || !in.Take('-') || !in.Digits(2, month) || !in.Take('-') ||
        !in.Digits(2, day) || !ValidDate(year, month, day))
        return std::nullopt;
    int64_t ticks = (DaysFromCivil(year, month, day) - kDaysTo0001) * DateTime::TicksPerDay;
    if (in.AtEnd()) return DateTime(ticks);

    if (!in.Take('T') && !in.Take(' ')) return std::nullopt;
    int hour, minute, second = 0;
    int64_t fraction = 0;
    if (!in.Digits(2, hour) || !in.Take(':') || !in.Digits(2, minute) || hour > 23 || minute > 59)
        return std::nullopt;
    // Seconds are optional, and a fraction can only follow them: "10:20" passes and "10:20.5" ends
    // in nullopt.
    if (in.Take(':')) {
        if (!in.Digits(2, second) || second > 59) return std::nullopt;
        if (in.Take('.') && !in.Fraction(fraction)) return std::nullopt;
    }
    ticks += (int64_t{hour} * 3600 + minute * 60 + second) * DateTime::TicksPerSecond + fraction;
    if (in.AtEnd()) return DateTime(ticks);

    int64_t offsetSeconds = 0;
    if (in.Take('Z') || in.Take('z')) {
        offsetSeconds = 0;
    } else {
        int sign = in.Take('+') ? 1 : in.Take('-') ? -1 : 0;
        int oh, om;
        // The limit is tested on the total minutes: +14:00 is 840 and passes, +14:01 is 841 and
        // fails.
        if (sign == 0 || !in.Digits(2, oh) || !in.Take(':') || !in.Digits(2, om) || om > 59 ||
            oh * 60 + om > 14 * 60)
            return std::nullopt;
        offsetSeconds = sign * (int64_t{oh} * 3600 + om * 60);
    }
    if (!in.AtEnd()) return std::nullopt;
    // The offset is how far the written time is ahead of UTC, so it is subtracted: 10:20:30+08:00
    // is 02:20:30 UTC. Near the calendar's ends this can step outside it, as
    // 0001-01-01T00:00+08:00 does, hence a check here and another after the local conversion.
    int64_t utc = ticks - offsetSeconds * DateTime::TicksPerSecond;
    if (utc < 0 || utc > DateTime::MaxTicks) return std::nullopt;
    int64_t local = UtcToLocalTicks(utc);
    if (local < 0 || local > DateTime::MaxTicks) return std::nullopt;
    return DateTime(local, DateTimeKind::Local);
}

// `width` is a minimum: a longer number is written whole, not cut.
void Pad(std::string& out, int64_t value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        out.append(static_cast<size_t>(width) - digits.size(), '0');
    out += digits;
}

}  // namespace

DateTime::DateTime(int64_t ticks, DateTimeKind kind) : ticks_(ticks), kind_(kind) {
    if (ticks < 0 || ticks > MaxTicks)
        throw std::out_of_range("DateTime: ticks " + std::to_string(ticks) + " out of range");
}

DateTime::DateTime(int year, int month, int day, int hour, int minute, int second, int millisecond,
                   DateTimeKind kind)
    : kind_(kind) {
    if (!ValidDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59 || millisecond < 0 || millisecond > 999)
        throw std::out_of_range("DateTime: no such date or time");
    // Needs no range check of its own: with the year held to 1..9999 and the time fields checked,
    // the sum stays within 0..MaxTicks.
    ticks_ = (DaysFromCivil(year, month, day) - kDaysTo0001) * TicksPerDay +
             (int64_t{hour} * 3600 + minute * 60 + second) * TicksPerSecond +
             int64_t{millisecond} * TicksPerMillisecond;
}

DateTime DateTime::Now() {
    return DateTime(UtcToLocalTicks(plat::engine::UtcNowTicks()), DateTimeKind::Local);
}

DateTime DateTime::UtcNow() {
    return DateTime(plat::engine::UtcNowTicks(), DateTimeKind::Utc);
}

DateTime DateTime::Parse(std::string_view text) {
    if (auto dt = ParseImpl(text)) return *dt;
    throw std::invalid_argument("DateTime: \"" + std::string(text) +
                                "\" is not a recognised date and time");
}

std::optional<DateTime> DateTime::TryParse(std::string_view text) {
    return ParseImpl(text);
}

int DateTime::Year() const {
    return static_cast<int>(CivilFromDays(ticks_ / TicksPerDay + kDaysTo0001).year);
}
int DateTime::Month() const {
    return CivilFromDays(ticks_ / TicksPerDay + kDaysTo0001).month;
}
int DateTime::Day() const {
    return CivilFromDays(ticks_ / TicksPerDay + kDaysTo0001).day;
}
int DateTime::Hour() const {
    return static_cast<int>(ticks_ % TicksPerDay / (3600 * TicksPerSecond));
}
int DateTime::Minute() const {
    // Works on the total since year 1 without removing the days first, because a day is a whole
    // number of hours.
    return static_cast<int>(ticks_ / (60 * TicksPerSecond) % 60);
}
int DateTime::Second() const {
    return static_cast<int>(ticks_ / TicksPerSecond % 60);
}
int DateTime::Millisecond() const {
    return static_cast<int>(ticks_ / TicksPerMillisecond % 1000);
}

DateTime DateTime::Date() const {
    return DateTime(ticks_ - ticks_ % TicksPerDay, kind_);
}

DateTime DateTime::AddTicks(int64_t ticks) const {
    // Compares against the room left instead of adding first; ticks_ is within 0..MaxTicks, so
    // neither MaxTicks - ticks_ nor -ticks_ can overflow, whatever is passed in.
    if ((ticks > 0 && ticks > MaxTicks - ticks_) || (ticks < 0 && ticks < -ticks_))
        throw std::out_of_range("DateTime: result out of range");
    return DateTime(ticks_ + ticks, kind_);
}

DateTime DateTime::AddMilliseconds(double milliseconds) const {
    // The cast below cuts toward zero, so half a unit is added away from zero first: 1.5 becomes
    // 2.0 and then 2, -1.5 becomes -2.
    double rounded = milliseconds + (milliseconds >= 0 ? 0.5 : -0.5);
    // Beyond about 3.2e14 ms no result can be inside the calendar.
    if (!std::isfinite(rounded) || std::fabs(rounded) > 4e14)
        throw std::out_of_range("DateTime: result out of range");
    // At most 4e14 ms makes 4e18 ticks, which fits an int64_t; the exact calendar limit is left to
    // AddTicks.
    return AddTicks(static_cast<int64_t>(rounded) * TicksPerMillisecond);
}

DateTime DateTime::AddSeconds(double seconds) const {
    return AddMilliseconds(seconds * 1000.0);
}

DateTime DateTime::ToLocalTime() const {
    // Returning early keeps the zone offset from being added twice.
    if (kind_ == DateTimeKind::Local) return *this;
    int64_t local = UtcToLocalTicks(ticks_);
    if (local < 0 || local > MaxTicks) throw std::out_of_range("DateTime: result out of range");
    return DateTime(local, DateTimeKind::Local);
}

std::string DateTime::ToString() const {
    std::string out;
    Pad(out, Year(), 4);
    out += '-';
    Pad(out, Month(), 2);
    out += '-';
    Pad(out, Day(), 2);
    out += ' ';
    Pad(out, Hour(), 2);
    out += ':';
    Pad(out, Minute(), 2);
    out += ':';
    Pad(out, Second(), 2);
    if (int64_t fraction = ticks_ % TicksPerSecond; fraction != 0) {
        std::string digits;
        Pad(digits, fraction, 7);
        // The fraction is not zero here, so a digit to keep is always found: 5,000,000 ticks give
        // "5000000" and then "5", while 1,234 give "0001234" with its leading zeros kept.
        digits.erase(digits.find_last_not_of('0') + 1);
        out += '.' + digits;
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const DateTime& dt) {
    // Indexed by the enum's value, so the order must follow DateTimeKind.
    static constexpr const char* kKinds[] = {"Unspecified", "Utc", "Local"};
    return os << dt.ToString() << " (" << kKinds[static_cast<int>(dt.Kind())] << ")";
}

}  // namespace Kavri::Tools
