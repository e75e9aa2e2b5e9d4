// The limits of one transfer, on a clock the test steps: stall, trickle, deadline.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/http/TransferWatch.h"

using namespace plat::http;
using Verdict = TransferWatch::Verdict;
using namespace std::chrono_literals;

namespace {

HttpSettings Limits() {
    HttpSettings s;
    s.stallSeconds = 30;
    s.lowSpeedBytesPerSecond = 1024;
    s.lowSpeedSeconds = 30;
    s.deadlineSeconds = 120;
    s.deadlineBytesPerSecond = 2048;
    return s;
}

// Runs a transfer moving `rate` bytes a second, checked every half second, until
// `limit` seconds pass or the watch ends it; returns the verdict and when it came.
struct Outcome {
    Verdict verdict;
    double at;
};
Outcome Drive(const HttpSettings& s, double rate, double limit, int64_t announced = -1) {
    auto t0 = TransferWatch::Clock::time_point{} + 1h;
    TransferWatch w(s, t0);
    for (double t = 0.5; t <= limit; t += 0.5) {
        auto moved = static_cast<int64_t>(rate * t);
        auto v = w.Check(t0 + std::chrono::duration_cast<TransferWatch::Clock::duration>(
                                  std::chrono::duration<double>(t)),
                         moved, announced);
        if (v != Verdict::Ok) return {v, t};
    }
    return {Verdict::Ok, limit};
}

TEST(TransferWatchTest, TrickleStallAndDeadlineEachEndATransfer) {
    struct Case {
        const char* name;
        double rate;       // bytes per second
        int64_t announced;
        Verdict expected;
        double earliest, latest;  // seconds
    };
    const Case cases[] = {
        // 4 bytes a second never stalls but is cut once 30 s of it are seen.
        {"trickle", 4, -1, Verdict::TooSlow, 30, 31.5},
        {"just under the limit", 1000, -1, Verdict::TooSlow, 30, 31.5},
        // Fast enough for the window, but 1 MiB at 1.5 KiB/s takes longer than
        // 120 s + 1 MiB / 2 KiB/s = 632 s.
        {"slow for its length", 1536, 1 << 20, Verdict::OverDeadline, 632, 633},
        {"fast enough", 4096, 1 << 20, Verdict::Ok, 300, 300},
        {"silent", 0, -1, Verdict::Stalled, 30, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = Drive(Limits(), c.rate, c.earliest == c.latest ? c.latest : 700, c.announced);
        EXPECT_EQ(r.verdict, c.expected);
        if (c.expected != Verdict::Ok) {
            EXPECT_GE(r.at, c.earliest);
            EXPECT_LE(r.at, c.latest);
        }
    }
}

TEST(TransferWatchTest, ABurstThenATrickleIsCutOnceTheWindowHoldsOnlyTheTrickle) {
    TransferWatch w(Limits(), {});
    auto at = [](double s) {
        return TransferWatch::Clock::time_point{} +
               std::chrono::duration_cast<TransferWatch::Clock::duration>(
                   std::chrono::duration<double>(s));
    };
    // 10 MiB in the first second, then 10 bytes a second.
    int64_t moved = 10 << 20;
    EXPECT_EQ(w.Check(at(1), moved, -1), Verdict::Ok);
    double cut = 0;
    for (double t = 2; t < 60 && cut == 0; t += 1) {
        moved += 10;
        if (w.Check(at(t), moved, -1) != Verdict::Ok) cut = t;
    }
    EXPECT_GE(cut, 31);
    EXPECT_LE(cut, 33);
    EXPECT_EQ(w.verdict(), Verdict::TooSlow);
    EXPECT_EQ(w.Describe(), "Timeout was reached: under 1024 bytes/s for 30 s");
}

TEST(TransferWatchTest, ACompleteBodyOrASwitchedOffLimitIsNotCut) {
    // Everything announced is there: a slow server that answered at last is not cut.
    EXPECT_EQ(Drive(Limits(), 10, 40, 300).verdict, Verdict::Ok);
    HttpSettings off = Limits();
    off.lowSpeedBytesPerSecond = 0;
    EXPECT_EQ(Drive(off, 4, 100).verdict, Verdict::Ok);
    // The deadline still bounds it: 120 s + 400 bytes / 2 KiB/s.
    Outcome r = Drive(off, 4, 200);
    EXPECT_EQ(r.verdict, Verdict::OverDeadline);
    EXPECT_LE(r.at, 121);
}

TEST(TransferWatchTest, AHeaderCountsAsASignOfLife) {
    TransferWatch w(Limits(), {});
    w.Touch(TransferWatch::Clock::time_point{} + 20s);
    EXPECT_EQ(w.Check(TransferWatch::Clock::time_point{} + 45s, 0, -1), Verdict::TooSlow);
    TransferWatch quiet(Limits(), {});
    EXPECT_EQ(quiet.Check(TransferWatch::Clock::time_point{} + 31s, 0, -1), Verdict::Stalled);
}

}  // namespace
