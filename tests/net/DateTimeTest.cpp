/*
 * Checks how a DateTime keeps a tick count and a kind, moves between zones, and turns text into
 * dates and back. Tests of plain tick arithmetic need no zone; those that touch local time create
 * a PinnedZone first, so their results don't depend on the machine. Parsing is driven by two
 * tables: accepted texts with the wall time and kind they must give, and rejected texts that must
 * fail through both Parse and TryParse. Many expected values are compared through ToString, so a
 * change in formatting also shows up in the parsing and zone tests.
 */
#include "net/DateTime.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <stdexcept>
#include <string>

#include "PinnedZone.h"

namespace Kavri::Tools {
namespace {

using net_test::PinnedZone;

// Turns everything except letters and digits into an underscore, so "2026-12-23" is shown as
// "2026_12_23". The cast is needed because isalnum is undefined for negative char values.
std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

// A tick is 100 ns counted from 0001-01-01, so 1970-01-01 is 719,162 days of 864,000,000,000 ticks
// each.
TEST(DateTimeTest, TicksOfKnownDates) {
    EXPECT_EQ(DateTime(1, 1, 1).Ticks(), 0);
    EXPECT_EQ(DateTime(1970, 1, 1).Ticks(), 621355968000000000);
    EXPECT_EQ(DateTime(2000, 1, 1).Ticks(), 630822816000000000);
    // The final millisecond spans 10,000 ticks and starts 9,999 ticks below MaxTicks, which is
    // itself the last valid tick.
    EXPECT_EQ(DateTime(9999, 12, 31, 23, 59, 59, 999).Ticks(), DateTime::MaxTicks - 9999);
    DateTime dt(2024, 2, 29, 13, 14, 15, 678, DateTimeKind::Utc);
    EXPECT_EQ(dt.Year(), 2024);
    EXPECT_EQ(dt.Month(), 2);
    EXPECT_EQ(dt.Day(), 29);
    EXPECT_EQ(dt.Hour(), 13);
    EXPECT_EQ(dt.Minute(), 14);
    EXPECT_EQ(dt.Second(), 15);
    EXPECT_EQ(dt.Millisecond(), 678);
    EXPECT_EQ(dt.Kind(), DateTimeKind::Utc);
    EXPECT_EQ(dt.ToString(), "2024-02-29 13:14:15.678");
    // Date() clears the time of day but keeps the kind. A fraction of zero is not printed at all.
    EXPECT_EQ(dt.Date().ToString(), "2024-02-29 00:00:00");
    EXPECT_EQ(dt.Date().Kind(), DateTimeKind::Utc);
}

TEST(DateTimeTest, RejectsDatesThatDoNotExist) {
    EXPECT_THROW(DateTime(2023, 2, 29), std::out_of_range);
    // A century year is a leap year only when 400 divides it, so 1900 has no 29 February and 2000
    // has one.
    EXPECT_THROW(DateTime(1900, 2, 29), std::out_of_range);
    EXPECT_NO_THROW(DateTime(2000, 2, 29));
    EXPECT_THROW(DateTime(0, 1, 1), std::out_of_range);
    EXPECT_THROW(DateTime(10000, 1, 1), std::out_of_range);
    EXPECT_THROW(DateTime(2026, 4, 31), std::out_of_range);
    EXPECT_THROW(DateTime(2026, 1, 1, 24), std::out_of_range);
    // With a single number the constructor takes ticks, valid from 0 up to and including MaxTicks.
    EXPECT_THROW(DateTime(-1), std::out_of_range);
    EXPECT_THROW(DateTime(DateTime::MaxTicks + 1), std::out_of_range);
}

TEST(DateTimeTest, AddRoundsToMillisecondHalvesAwayFromZero) {
    DateTime base(2026, 1, 1, 0, 0, 1);
    // 0.0005 s is exactly half a millisecond and becomes a whole one, 10,000 ticks, in either
    // direction; 0.00049 s is 0.49 ms and becomes 0.
    EXPECT_EQ((base.AddSeconds(0.0005) - base).count(), 10000);
    EXPECT_EQ((base.AddSeconds(-0.0005) - base).count(), -10000);
    EXPECT_EQ((base.AddSeconds(0.00049) - base).count(), 0);
    EXPECT_EQ((base.AddSeconds(10) - base).count(), 10 * DateTime::TicksPerSecond);
    EXPECT_EQ(base.AddSeconds(1.5).Kind(), base.Kind());
    EXPECT_THROW(DateTime(0).AddTicks(-1), std::out_of_range);
    EXPECT_THROW(DateTime(DateTime::MaxTicks).AddTicks(1), std::out_of_range);
    // 1e300 seconds can't be held in a 64-bit tick count, so the range has to be tested while the
    // value is still a double.
    EXPECT_THROW(base.AddSeconds(1e300), std::out_of_range);
}

TEST(DateTimeTest, ComparisonIgnoresKind) {
    // Only the ticks count here, so values of different kinds can be equal even when they name
    // different instants.
    EXPECT_EQ(DateTime(5, DateTimeKind::Utc), DateTime(5, DateTimeKind::Local));
    EXPECT_LT(DateTime(4, DateTimeKind::Local), DateTime(5));
}

struct Parsed {
    const char* text;
    const char* local;  // ToString of the result
    DateTimeKind kind;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it instead of dumping the
// struct's bytes, which would include pointer values.
void PrintTo(const Parsed& p, std::ostream* os) {
    *os << Printable(p.text);
}

class DateTimeParse : public ::testing::TestWithParam<Parsed> {};

TEST_P(DateTimeParse, AcceptedForms) {
    // The rows of kind Local hold wall times worked out for Tokyo, so the zone has to be pinned
    // before Parse runs.
    PinnedZone zone(net_test::kTokyo);
    DateTime dt = DateTime::Parse(GetParam().text);
    EXPECT_EQ(dt.ToString(), GetParam().local);
    EXPECT_EQ(dt.Kind(), GetParam().kind);
}

// One row traced: 23:30 at offset -03:30 is 03:00 UTC on the next day, which is 12:00 in Tokyo.
// Rows without an offset keep their digits and stay Unspecified.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeParse,
    ::testing::Values(
        Parsed{"2026-12-23", "2026-12-23 00:00:00", DateTimeKind::Unspecified},
        Parsed{"2026-12-23T10:20:30", "2026-12-23 10:20:30", DateTimeKind::Unspecified},
        Parsed{"2026-12-23 10:20:30", "2026-12-23 10:20:30", DateTimeKind::Unspecified},
        Parsed{"2026-12-23T10:20", "2026-12-23 10:20:00", DateTimeKind::Unspecified},
        Parsed{"2026-12-23T10:20:30.5", "2026-12-23 10:20:30.5", DateTimeKind::Unspecified},
        Parsed{"2026-12-23T10:20:30.1234567", "2026-12-23 10:20:30.1234567",
               DateTimeKind::Unspecified},
        Parsed{" \t2024-02-29T23:59:59 \n", "2024-02-29 23:59:59", DateTimeKind::Unspecified},
        Parsed{"0001-01-01", "0001-01-01 00:00:00", DateTimeKind::Unspecified},
        Parsed{"9999-12-31T23:59:59.9999999", "9999-12-31 23:59:59.9999999",
               DateTimeKind::Unspecified},
        // Instants are converted to local wall time (Tokyo: UTC+9).
        Parsed{"2026-12-23T10:20:30Z", "2026-12-23 19:20:30", DateTimeKind::Local},
        Parsed{"2026-12-23T10:20:30.25z", "2026-12-23 19:20:30.25", DateTimeKind::Local},
        Parsed{"2026-12-23T10:20:30+08:00", "2026-12-23 11:20:30", DateTimeKind::Local},
        Parsed{"2026-12-23T23:30:00-03:30", "2026-12-24 12:00:00", DateTimeKind::Local},
        Parsed{"2026-12-31T20:00:00Z", "2027-01-01 05:00:00", DateTimeKind::Local},
        Parsed{"2026-12-23T10:20:30+14:00", "2026-12-23 05:20:30", DateTimeKind::Local}));

class DateTimeReject : public ::testing::TestWithParam<const char*> {};

TEST_P(DateTimeReject, ThrowsInvalidArgumentNamingTheText) {
    PinnedZone zone(net_test::kTokyo);
    try {
        DateTime::Parse(GetParam());
        FAIL() << "accepted " << GetParam();
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam()), std::string::npos) << e.what();
    }
    // TryParse has to refuse the same texts, but with an empty optional instead of an exception.
    EXPECT_FALSE(DateTime::TryParse(GetParam()).has_value());
}

// The last two rows are well formed but leave the range once converted to UTC: 9999-12-31 23:00 at
// -02:00 is 01:00 on the first day of year 10000. Rows are named by index because their texts hold
// characters a test name can't have.
INSTANTIATE_TEST_SUITE_P(
    Table, DateTimeReject,
    ::testing::Values("", "   ", "abc", "2026-13-01", "2026-00-10", "2026-02-29", "1900-02-29",
                      "2026-04-31", "0000-01-01", "26-12-23", "2026/12/23", "2026-1-5",
                      "2026-12-23x", "2026-12-23Z", "2026-12-23T", "2026-12-23T24:00:00",
                      "2026-12-23T10:60", "2026-12-23T10:20:60", "2026-12-23T1:2:3",
                      "2026-12-23T10:20:30.", "2026-12-23T10:20:30.12345678",
                      "2026-12-23T10:20:30+15:00", "2026-12-23T10:20:30+08",
                      "2026-12-23T10:20:30+0800", "2026-12-23T10:20:30Zx", "2026-12-23T10:20:30 Z",
                      "2026-12-23T10:20.5", "2026-12-23 T10:20:30", "9999-12-31T23:00:00-02:00",
                      "0001-01-01T00:00:00+01:00"),
    [](const auto& info) { return std::to_string(info.index); });

TEST(DateTimeZoneTest, NowIsLocalWallTime) {
    PinnedZone zone(net_test::kTokyo);
    PinnedZone::FixNow(1'800'000'000);  // 2027-01-15 08:00:00 UTC
    EXPECT_EQ(DateTime::UtcNow().ToString(), "2027-01-15 08:00:00");
    EXPECT_EQ(DateTime::UtcNow().Kind(), DateTimeKind::Utc);
    // Tokyo is nine hours ahead, so 08:00 UTC reads 17:00.
    EXPECT_EQ(DateTime::Now().ToString(), "2027-01-15 17:00:00");
    EXPECT_EQ(DateTime::Now().Kind(), DateTimeKind::Local);
}

TEST(DateTimeZoneTest, DaylightSavingFollowsTheInstant) {
    PinnedZone zone(net_test::kNewYork);
    // The offset is chosen by the date converted, not by today's: New York is at UTC-4 in July and
    // UTC-5 in January.
    EXPECT_EQ(DateTime::Parse("2026-07-01T12:00:00Z").ToString(), "2026-07-01 08:00:00");
    EXPECT_EQ(DateTime::Parse("2026-01-01T12:00:00Z").ToString(), "2026-01-01 07:00:00");
    EXPECT_EQ(DateTime(2026, 7, 1, 12, 0, 0, 0, DateTimeKind::Utc).ToLocalTime().ToString(),
              "2026-07-01 08:00:00");
    // A value already marked Local must come back unchanged; a second conversion would shift it to
    // 08:00.
    DateTime local(2026, 7, 1, 12, 0, 0, 0, DateTimeKind::Local);
    EXPECT_EQ(local.ToLocalTime().ToString(), "2026-07-01 12:00:00");
}

// The same text is parsed under two zones in one process, which would fail if the first zone's
// offset were cached. The blocks end the first pin before the second begins.
TEST(DateTimeZoneTest, ZoneChangeIsSeenOnTheNextCall) {
    const char* text = "2026-12-23T00:00:00Z";
    {
        PinnedZone zone(net_test::kUtc);
        EXPECT_EQ(DateTime::Parse(text).ToString(), "2026-12-23 00:00:00");
    }
    {
        PinnedZone zone(net_test::kTokyo);
        EXPECT_EQ(DateTime::Parse(text).ToString(), "2026-12-23 09:00:00");
    }
}

}  // namespace
}  // namespace Kavri::Tools
