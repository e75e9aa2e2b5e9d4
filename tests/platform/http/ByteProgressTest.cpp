// Byte progress: sums, speed over a window, time left and the progress text.
#include <gtest/gtest.h>

#include "platform/http/ByteProgress.h"

using plat::http::ByteProgress;

namespace {

TEST(ByteProgressTest, SpeedFollowsTheLastWindowAndGivesTheTimeLeft) {
    ByteProgress p(5);
    EXPECT_EQ(p.bytesPerSecond(), 0);
    EXPECT_EQ(p.secondsLeft(), std::nullopt);
    // 1 MiB/s for 10 s towards 40 MiB, then 4 MiB/s.
    for (int t = 0; t <= 10; ++t) p.Sample(t, int64_t{t} << 20, int64_t{40} << 20);
    EXPECT_DOUBLE_EQ(p.bytesPerSecond(), 1 << 20);
    EXPECT_DOUBLE_EQ(*p.secondsLeft(), 30);
    EXPECT_EQ(p.Describe(), "10.0 MiB of 40.0 MiB, 1.0 MiB/s, 30 s left");
    for (int t = 11; t <= 16; ++t) p.Sample(t, (int64_t{10} << 20) + (int64_t{t - 10} << 22), int64_t{40} << 20);
    // The window holds only the fast seconds now.
    EXPECT_DOUBLE_EQ(p.bytesPerSecond(), 4 << 20);
    EXPECT_DOUBLE_EQ(*p.secondsLeft(), 1.5);
}

TEST(ByteProgressTest, KnownNeverFallsBelowDoneAndAFinishedDownloadShowsNoTimeLeft) {
    ByteProgress p;
    p.Sample(0, 0, 0);
    p.Sample(1, 3000, 1000);  // more arrived than was announced so far
    EXPECT_EQ(p.known(), 3000);
    EXPECT_EQ(p.Describe(), "2.9 KiB of 2.9 KiB, 2.9 KiB/s");
    p.Sample(0.5, 3000, 3000);  // a clock that goes back is held
    EXPECT_EQ(p.done(), 3000);
}

TEST(ByteProgressTest, UnitsAndDurations) {
    EXPECT_EQ(ByteProgress::FormatBytes(0), "0 B");
    EXPECT_EQ(ByteProgress::FormatBytes(1023), "1023 B");
    EXPECT_EQ(ByteProgress::FormatBytes(1536), "1.5 KiB");
    EXPECT_EQ(ByteProgress::FormatBytes(512.0 * 1024 * 1024), "512.0 MiB");
    EXPECT_EQ(ByteProgress::FormatBytes(2.5 * 1024 * 1024 * 1024), "2.5 GiB");
    EXPECT_EQ(ByteProgress::FormatSeconds(0.2), "1 s");
    EXPECT_EQ(ByteProgress::FormatSeconds(125), "2 min 5 s");
    EXPECT_EQ(ByteProgress::FormatSeconds(3780), "1 h 3 min");
}

}  // namespace
