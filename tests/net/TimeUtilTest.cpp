/*
 * Checks a server clock that is anchored to a text and then carried forward by real elapsed time,
 * together with static helpers for epoch counts, day differences and duration texts. The clock
 * tests drive a TimeUtil component inside an engine: InitServerTime sets the anchor, Engine::Tick
 * moves time on, and GetServerTime reads the sum. Until an init succeeds the clock reads local
 * now, so those tests fix now through PinnedZone, process-wide state that its destructor undoes.
 * The helper tests call static methods without an engine and pin the zone where local time affects
 * the result.
 */
#include "net/TimeUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "PinnedZone.h"
#include "ShellTest.h"
#include "base/Debug.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"

namespace Kavri::Tools {
namespace {

using net_test::PinnedZone;

// Members are built in declaration order and destroyed in reverse, so the Tokyo zone is in force
// before the engine and the component exist and is restored after the engine is gone.
class TimeUtilClock : public ShellTest {
protected:

    PinnedZone zone{net_test::kTokyo};
    plat::engine::Engine engine;
    TimeUtil* clock = engine.CreateObject("Clock")->AddComponent<TimeUtil>();
};

TEST_F(TimeUtilClock, BeforeInitIsLocalNow) {
    // 1'800'000'000 is 08:00 UTC on 2027-01-15, hence 17:00 in Tokyo; the 1234567 extra ticks of
    // 100 ns must survive as the fraction .1234567.
    PinnedZone::FixNow(1'800'000'000, 1234567);
    DateTime t = clock->GetServerTime();
    EXPECT_EQ(t.ToString(), "2027-01-15 17:00:00.1234567");
    EXPECT_EQ(t.Kind(), DateTimeKind::Local);
}

TEST_F(TimeUtilClock, FollowsRealTimeNotGameTime) {
    // Time that passed before the init must not be added to the server time.
    engine.Tick(3.0);
    clock->InitServerTime("2026-12-23T10:20:30");
    EXPECT_EQ(clock->GetServerTime().ToString(), "2026-12-23 10:20:30");
    EXPECT_EQ(clock->GetServerTime().Kind(), DateTimeKind::Unspecified);
    DateTime first = clock->GetServerTime();
    // At this scale the ten ticked seconds are only 2.5 s of game time, so the expected 10 s shows
    // that the scale is ignored.
    engine.SetTimeScale(0.25f);
    engine.Tick(4.0);
    engine.Tick(6.0);
    EXPECT_EQ((clock->GetServerTime() - first).count(), 10 * DateTime::TicksPerSecond);
}

// The game stays alive in the background while the phone sleeps for two hours.
TEST(TimeUtilSuspend, TheServerTimeCountsTheTimeThePhoneSlept) {
    auto owned = std::make_unique<plat::engine::ManualClock>();
    // The raw pointer is taken before the move, because the test still has to put the clock to
    // sleep once the engine's config owns it.
    plat::engine::ManualClock* device = owned.get();
    plat::engine::EngineConfig config;
    config.clock = std::move(owned);
    plat::engine::Engine engine(std::move(config));
    TimeUtil* clock = engine.CreateObject("Clock")->AddComponent<TimeUtil>();
    engine.Tick(1.0);
    clock->InitServerTime("2026-12-23T10:20:30");
    // The two hours pass without a frame; with the half-second tick after them, 10:20:30 becomes
    // 12:20:30.5.
    device->Suspend(2 * 3600);
    engine.Tick(0.5);
    EXPECT_EQ(clock->GetServerTime().ToString(), "2026-12-23 12:20:30.5");
}

// 62.5 ms is an exact tie, so it tells half-up (63) apart from truncation or rounding to even
// (both 62).
TEST_F(TimeUtilClock, ElapsedIsRoundedToTheMillisecondHalfUp) {
    clock->InitServerTime("2026-12-23T10:20:30");
    engine.Tick(0.0625);  // 62.5 ms, exact in single precision
    EXPECT_EQ(clock->GetServerTime().ToString(), "2026-12-23 10:20:30.063");
}

// The trailing Z marks a UTC instant, which is converted to the pinned zone: 10:20:30 plus 9
// hours. Text without a zone keeps its digits and has Unspecified kind.
TEST_F(TimeUtilClock, InstantTextGivesLocalKind) {
    clock->InitServerTime("2026-12-23T10:20:30Z");
    EXPECT_EQ(clock->GetServerTime().ToString(), "2026-12-23 19:20:30");
    EXPECT_EQ(clock->GetServerTime().Kind(), DateTimeKind::Local);
}

// The second init drops the 5 s gathered under the first anchor, and a date without a time starts
// at midnight, so one more second gives 00:00:01.
TEST_F(TimeUtilClock, ReanchorsOnEveryInit) {
    clock->InitServerTime("2026-12-23 10:00:00");
    engine.Tick(5.0);
    clock->InitServerTime("2030-01-01");
    engine.Tick(1.0);
    EXPECT_EQ(clock->GetServerTime().ToString(), "2030-01-01 00:00:01");
}

TEST_F(TimeUtilClock, RejectedTextLogsThenThrowsAndKeepsTheAnchor) {
    plat::engine::ScopedLogCapture log;
    Game::Debug::EnableLog = true;
    clock->InitServerTime("2026-12-23 10:00:00");
    engine.Tick(2.0);
    // The text is logged before it is parsed, so the refused one appears in the log too. The old
    // anchor keeps running: 2 s before the failure and 1 s after it give 10:00:03.
    EXPECT_THROW(clock->InitServerTime("23/12/2026"), std::invalid_argument);
    EXPECT_EQ(log->Messages(),
              (std::vector<std::string>{"Init 2026-12-23 10:00:00", "Init 23/12/2026"}));
    engine.Tick(1.0);
    EXPECT_EQ(clock->GetServerTime().ToString(), "2026-12-23 10:00:03");
}

// A failed first init leaves the clock on local now, which is fixed here, so the 100 s tick does
// not show.
TEST_F(TimeUtilClock, RejectedFirstTextLeavesTheClockUninitialised) {
    PinnedZone::FixNow(1'800'000'000);
    EXPECT_THROW(clock->InitServerTime(""), std::invalid_argument);
    engine.Tick(100.0);
    EXPECT_EQ(clock->GetServerTime().ToString(), "2027-01-15 17:00:00");
}

// Expects the log switch to be off when the test starts; a value of true carried over from another
// test would make the init line appear.
TEST_F(TimeUtilClock, LogLineGoesThroughTheFacadeSwitch) {
    plat::engine::ScopedLogCapture log;
    clock->InitServerTime("2026-12-23");
    EXPECT_TRUE(log->Entries().empty());
}

// Unlike the server time, this field follows the time scale: 0.02 s at scale 2 is stored as 0.04.
TEST_F(TimeUtilClock, FrameHookStoresScaledFrameTime) {
    engine.SetTimeScale(2.0f);
    engine.Tick(0.02);
    EXPECT_FLOAT_EQ(clock->m_DeltaTime, 0.04f);
    engine.SetTimeScale(1.0f);
    engine.Tick(0.5);
    EXPECT_FLOAT_EQ(clock->m_DeltaTime, 0.5f);
}

TEST(TimeUtilTypeTest, RegisteredByName) {
    TimeUtil::RegisterType();
    ASSERT_TRUE(plat::engine::ComponentRegistry::Has("TimeUtil"));
    plat::engine::Engine engine;
    auto* c = engine.CreateObject("Holder")->AddComponent("TimeUtil");
    EXPECT_NE(dynamic_cast<TimeUtil*>(c), nullptr);
}

TEST(TimeUtilEpochTest, SecondsSince1970PerZone) {
    struct Row {
        const char* tz;
        int64_t unixSeconds;
        int64_t expected;
    };
    // 1'800'000'000 is in January, 1'790'000'000 in September (New York on summer time).
    for (Row row : {Row{net_test::kUtc, 1'800'000'000, 1'800'000'000},
                    Row{net_test::kTokyo, 1'800'000'000, 1'800'000'000},
                    Row{net_test::kNewYork, 1'800'000'000, 1'800'000'000},
                    Row{net_test::kNewYork, 1'790'000'000, 1'790'003'600}}) {
        // Built anew for each row, so the zone and the fixed now of one row are undone before the
        // next.
        PinnedZone zone(row.tz);
        PinnedZone::FixNow(row.unixSeconds, 9'999'999);
        // The count is local now minus local 1970-01-01, each with its own offset. New York is at
        // UTC-4 in September but was at UTC-5 at the epoch, which adds 3600 s. The 9'999'999 ticks
        // are just under a second and are cut off, leaving 999 ms in the finer count.
        EXPECT_EQ(TimeUtil::GetNowTimeSecontFrom1970(), row.expected) << row.tz;
        EXPECT_EQ(TimeUtil::GetNowTimeFrom1970(), row.expected * 1000 + 999) << row.tz;
    }
}

TEST(TimeUtilEpochTest, ZoneWhoseOffsetChangedSince1970) {
    // Samoa moved from UTC-11 (its offset in 1970) to UTC+13 in 2011 and has had no
    // summer time since 2021; needs the zone database.
    if (!std::ifstream("/usr/share/zoneinfo/Pacific/Apia")) GTEST_SKIP() << "no tzdata";
    PinnedZone zone("Pacific/Apia");
    PinnedZone::FixNow(1'800'000'000);
    EXPECT_EQ(TimeUtil::GetNowTimeSecontFrom1970(), 1'800'000'000 + (13 + 11) * 3600);
}

TEST(TimeUtilEpochTest, TimeFrom1970IgnoresKindAndTruncates) {
    PinnedZone zone(net_test::kTokyo);  // local epoch: 1970-01-01 09:00
    // The same wall-clock digits give 1000 ms under each kind, so no zone conversion takes place.
    for (DateTimeKind kind : {DateTimeKind::Unspecified, DateTimeKind::Utc, DateTimeKind::Local})
        EXPECT_EQ(TimeUtil::GetTimeFrom1970(DateTime(1970, 1, 1, 9, 0, 1, 0, kind)), 1000);
    EXPECT_EQ(TimeUtil::GetTimeFrom1970(DateTime(1970, 1, 1)), -9 * 3600 * 1000);
    const int64_t epoch = DateTime(1970, 1, 1, 9).Ticks();
    // Truncation goes toward zero, not down: -0.9999 ms gives 0, and only a full -1 ms gives -1.
    EXPECT_EQ(TimeUtil::GetTimeFrom1970(DateTime(epoch - 9999)), 0);  // -0.9999 ms
    EXPECT_EQ(TimeUtil::GetTimeFrom1970(DateTime(epoch - 10000)), -1);
    EXPECT_EQ(TimeUtil::GetTimeFrom1970(DateTime(epoch + 19999)), 1);
}

TEST(TimeUtilDiffTest, ExecDateDiffIsSymmetric) {
    DateTime a(2026, 1, 1, 0, 0, 0);
    DateTime b = a.AddTicks(15'000'001);
    EXPECT_DOUBLE_EQ(TimeUtil::ExecDateDiff(a, b), 1.5000001);
    EXPECT_DOUBLE_EQ(TimeUtil::ExecDateDiff(b, a), 1.5000001);
    EXPECT_DOUBLE_EQ(TimeUtil::ExecDateDiff(a, a), 0.0);
}

// The begin is cut back to midnight, then whole days are counted toward zero. March 1 23:00 to
// March 3 01:00 is 26 hours but counts 2 days; an end one hour before the first day's midnight
// gives 0, and 25 hours before it gives -1.
TEST(TimeUtilDiffTest, DaysCountFromTheStartOfTheFirstDay) {
    struct Row {
        DateTime begin, end;
        int32_t days;
    };
    for (const Row& row : {
             Row{DateTime(2026, 3, 1, 23), DateTime(2026, 3, 3, 1), 2},
             Row{DateTime(2026, 3, 1, 23), DateTime(2026, 3, 1, 23, 30), 0},
             Row{DateTime(2026, 3, 1, 0), DateTime(2026, 3, 2, 0), 1},
             Row{DateTime(2026, 3, 1, 0), DateTime(2026, 3, 1, 23, 59, 59, 999), 0},
             Row{DateTime(2026, 3, 2, 10), DateTime(2026, 3, 1, 23), 0},
             Row{DateTime(2026, 3, 2, 10), DateTime(2026, 2, 28, 23), -1},
             Row{DateTime(2024, 2, 28, 12), DateTime(2024, 3, 1, 12), 2},
         })
        EXPECT_EQ(TimeUtil::Days(row.begin, row.end), row.days) << row.begin << " " << row.end;
}

TEST(TimeUtilFormatTest, ConvertLongTime) {
    struct Row {
        int64_t ms;
        const char* text;
    };
    // Hours never roll over into days, and each part truncates toward zero with its own sign:
    // -61000 ms is 0 h, -1 min, -1 s. The hour lost to rounding in the last row comes back as 60
    // minutes.
    for (Row row : {Row{0, "00:00:00"}, Row{3723000, "01:02:03"}, Row{3723999, "01:02:03"},
                    Row{59999, "00:00:59"}, Row{100LL * 3600000, "100:00:00"},
                    Row{30LL * 24 * 3600000, "720:00:00"}, Row{-61000, "00:-1:-1"},
                    Row{-3600000, "-1:00:00"}, Row{-1, "00:00:00"},
                    // Beyond 2^24 hours the single-precision step shows: 16777217 -> 16777216.
                    Row{16777217LL * 3600000, "16777216:60:00"}})
        EXPECT_EQ(TimeUtil::ConvertLongTime(row.ms), row.text) << row.ms;
    // At the extremes only the absence of an exception is required, not a particular text.
    EXPECT_NO_THROW(TimeUtil::ConvertLongTime(std::numeric_limits<int64_t>::max()));
    EXPECT_NO_THROW(TimeUtil::ConvertLongTime(std::numeric_limits<int64_t>::min()));
}

// Seconds are dropped rather than rounded, so 59999 ms still shows 00M.
TEST(TimeUtilFormatTest, ConvertLongTimeRotarytable) {
    EXPECT_EQ(TimeUtil::ConvertLongTimeRotarytable(59999), "00H 00M");
    EXPECT_EQ(TimeUtil::ConvertLongTimeRotarytable(3723000), "01H 02M");
    EXPECT_EQ(TimeUtil::ConvertLongTimeRotarytable(100LL * 3600000 + 60000), "100H 01M");
    EXPECT_EQ(TimeUtil::ConvertLongTimeRotarytable(-61000), "00H -1M");
}

TEST(TimeUtilFormatTest, ConvertTime) {
    struct Row {
        float seconds;
        const char* text;
    };
    // Here the hours round down and the rest stays positive, unlike ConvertLongTime: -30 s is -1 h
    // plus 59:30, giving -1:59:30.
    for (Row row : {Row{0, "00:00:00"}, Row{3723.9f, "01:02:03"}, Row{59.99f, "00:00:59"},
                    Row{360000, "100:00:00"}, Row{-30, "-1:59:30"}, Row{-3600, "-1:00:00"},
                    Row{-0.5f, "-1:59:59"}, Row{7199.5f, "01:59:59"}})
        EXPECT_EQ(TimeUtil::ConvertTime(row.seconds), row.text) << row.seconds;
    // Inputs no clock produces still give a text.
    EXPECT_EQ(TimeUtil::ConvertTime(std::nanf("")), "00:00:00");
    EXPECT_NO_THROW(TimeUtil::ConvertTime(std::numeric_limits<float>::infinity()));
    EXPECT_NO_THROW(TimeUtil::ConvertTime(-3e38f));
}

TEST(TimeUtilFormatTest, ConvertTimeHellDoubleBonus) {
    struct Row {
        int32_t seconds;
        const char* text;
    };
    // Minutes are neither padded nor carried into hours, so 3600 s is 60:00. The seconds are
    // padded to two characters with the sign counted, which is why -5 gets no zero.
    for (Row row : {Row{59, "0:59"}, Row{125, "2:05"}, Row{3600, "60:00"}, Row{0, "0:00"},
                    Row{-5, "0:-5"}, Row{-65, "-1:-5"}, Row{600, "10:00"}})
        EXPECT_EQ(TimeUtil::ConvertTimeHellDoubleBonus(row.seconds), row.text) << row.seconds;
}

}  // namespace
}  // namespace Kavri::Tools
