// The limits that keep one transfer from running for ever, as one piece of logic the
// transport consults on every progress call (and tests drive with their own clock):
//  - stall: no byte moved (and no header arrived) for stallSeconds;
//  - low speed: fewer than lowSpeedBytesPerSecond on average over lowSpeedSeconds;
//  - deadline: longer than deadlineSeconds + max(announced, moved) / deadlineBytesPerSecond.
// Not thread-safe: the transport's worker thread owns it.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "platform/http/HttpSettings.h"

namespace plat::http {

class TransferWatch {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Ok, Stalled, TooSlow, OverDeadline };

    TransferWatch(const HttpSettings& settings, Clock::time_point start);

    // A sign of life that moves no body byte (a header line).
    void Touch(Clock::time_point now);
    // `moved`: bytes sent and received so far; `announced`: the bytes the transfer is
    // known to carry in all, or -1 while unknown. The first verdict other than Ok sticks.
    Verdict Check(Clock::time_point now, int64_t moved, int64_t announced);
    Verdict verdict() const { return verdict_; }
    // The error text of a transfer ended by `verdict()` ("Timeout was reached: ...").
    std::string Describe() const;

private:
    struct Sample {
        Clock::time_point at;
        int64_t moved;
    };
    HttpSettings settings_;
    Clock::time_point start_;
    Clock::time_point lastMove_;
    int64_t lastMoved_ = 0;
    std::deque<Sample> window_;  // about one sample a second, spanning lowSpeedSeconds
    double deadline_ = 0;        // seconds, as last computed
    Verdict verdict_ = Verdict::Ok;
};

}  // namespace plat::http
