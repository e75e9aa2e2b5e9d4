// Clocks that drive the frame loop. Tests step a ManualClock; the player uses RealClock.
#pragma once
#include <chrono>

namespace plat::engine {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since the clock was created, as frames are paced and timed: a phone's
    // suspend does not count, so the first frame after it is no giant step.
    virtual double Now() const = 0;
    // Seconds since the clock was created with the time the device was suspended
    // included: what passed in the world meanwhile. The engine's real time since
    // start follows it (the server clock rests on that). A clock that knows no
    // suspend reads as Now().
    virtual double NowCountingSuspend() const { return Now(); }
};

class ManualClock : public Clock {
  public:
    double Now() const override { return now_; }
    double NowCountingSuspend() const override { return now_ + suspended_; }
    void Advance(double seconds) { now_ += seconds; }
    // The device sleeps for `seconds`: only NowCountingSuspend moves.
    void Suspend(double seconds) { suspended_ += seconds; }

  private:
    double now_ = 0;
    double suspended_ = 0;
};

// Frames on the monotonic clock; the time counting suspend on the boot-time clock
// (Linux and Android), or the monotonic one where the system has none.
class RealClock : public Clock {
  public:
    RealClock();
    double Now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }
    double NowCountingSuspend() const override;

  private:
    std::chrono::steady_clock::time_point start_;
    double bootStart_ = 0;
};

}  // namespace plat::engine
