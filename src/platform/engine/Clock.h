// Clocks that drive the frame loop. Tests step a ManualClock; the player uses RealClock.
#pragma once
#include <chrono>

namespace plat::engine {

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since the clock was created.
    virtual double Now() const = 0;
};

class ManualClock : public Clock {
  public:
    double Now() const override { return now_; }
    void Advance(double seconds) { now_ += seconds; }

  private:
    double now_ = 0;
};

class RealClock : public Clock {
  public:
    RealClock() : start_(std::chrono::steady_clock::now()) {}
    double Now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace plat::engine
