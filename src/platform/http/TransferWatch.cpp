/*
 * Decides whether a transfer should be ended, from byte counts and times its caller passes in; it
 * reads no clock itself. Check tests for a stall, then low speed, then the deadline, and stores
 * the first failure in verdict_, which Describe turns into text. The times passed in must not run
 * backwards.
 */
#include "platform/http/TransferWatch.h"

#include <algorithm>

namespace plat::http {
namespace {
double Seconds(TransferWatch::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}
}  // namespace

TransferWatch::TransferWatch(const HttpSettings& settings, Clock::time_point start)
    : settings_(settings), start_(start), lastMove_(start) {
    window_.push_back({start, 0});
}

void TransferWatch::Touch(Clock::time_point now) {
    // Resets the stall clock alone; the low-speed window and the deadline run on.
    lastMove_ = now;
}

TransferWatch::Verdict TransferWatch::Check(Clock::time_point now, int64_t moved,
                                            int64_t announced) {
    if (verdict_ != Verdict::Ok) return verdict_;
    if (moved != lastMoved_) {
        lastMoved_ = moved;
        lastMove_ = now;
    } else if (Seconds(now - lastMove_) >= static_cast<double>(settings_.stallSeconds)) {
        return verdict_ = Verdict::Stalled;
    }

    // Nothing is left to come once the announced bytes are there.
    bool complete = announced >= 0 && moved >= announced;
    if (settings_.lowSpeedBytesPerSecond > 0 && !complete) {
        const double span = static_cast<double>(settings_.lowSpeedSeconds);
        if (Seconds(now - window_.back().at) >= 1.0) window_.push_back({now, moved});
        // Keep the newest sample that is at least `span` old as the window's start.
        while (window_.size() >= 2 && Seconds(now - window_[1].at) >= span) window_.pop_front();
        // With a span of 30 s and samples at 0, 1, 2 s and so on, at 31 s the sample at 0 has gone
        // and the one at 1 covers 30 s. At 1024 bytes/s, fewer than 30720 bytes in that time is
        // too slow; until 30 s are covered nothing is judged.
        double covered = Seconds(now - window_.front().at);
        if (covered >= span &&
            static_cast<double>(moved - window_.front().moved) <
                static_cast<double>(settings_.lowSpeedBytesPerSecond) * covered)
            return verdict_ = Verdict::TooSlow;
    }

    double carried = static_cast<double>(std::max(moved, announced));
    // Worked out anew whenever a check gets this far, so the deadline grows with the bytes:
    // 1048576 announced at 2048 bytes/s adds 512 s to 120, giving 632 s. An unknown length of -1
    // loses to `moved`.
    deadline_ = static_cast<double>(settings_.deadlineSeconds) +
                carried / static_cast<double>(settings_.deadlineBytesPerSecond);
    if (Seconds(now - start_) > deadline_) return verdict_ = Verdict::OverDeadline;
    return Verdict::Ok;
}

std::string TransferWatch::Describe() const {
    switch (verdict_) {
        case Verdict::Ok:
            return {};
        case Verdict::Stalled:
            return "Timeout was reached: no data for " + std::to_string(settings_.stallSeconds) +
                   " s";
        case Verdict::TooSlow:
            return "Timeout was reached: under " +
                   std::to_string(settings_.lowSpeedBytesPerSecond) + " bytes/s for " +
                   std::to_string(settings_.lowSpeedSeconds) + " s";
        case Verdict::OverDeadline:
            return "Timeout was reached: the transfer ran past its deadline of " +
                   std::to_string(static_cast<long long>(deadline_)) + " s";
    }
    return {};
}

}  // namespace plat::http
