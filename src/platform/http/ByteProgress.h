// Byte progress of a download for a progress line: bytes done of bytes known, the speed
// over the last few seconds and the time left at that speed. Fed with samples (from
// WebRequest::downloadedBytes / expectedBytes, or a runner's sums); plain arithmetic on a
// clock the caller gives, so the same numbers come out in tests.
#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace plat::http {

class ByteProgress {
public:
    explicit ByteProgress(double windowSeconds = 5);

    // `now` in seconds (any origin, never going back); `done` bytes so far; `known` the
    // bytes known to be coming in all (at least `done`; lengths become known as the
    // answers announce them).
    void Sample(double now, int64_t done, int64_t known);

    int64_t done() const { return done_; }
    int64_t known() const { return known_; }
    // Over the window; 0 until two samples a moment apart.
    double bytesPerSecond() const;
    // (known - done) at the current speed; absent while the speed is 0.
    std::optional<double> secondsLeft() const;
    // "1.5 MiB of 40.0 MiB, 5.2 MiB/s, 8 s left" (speed and time left once known).
    std::string Describe() const;

    // "512 B", "1.5 KiB", "40.0 MiB", "2.1 GiB".
    static std::string FormatBytes(double bytes);
    // "8 s", "2 min 5 s", "1 h 3 min".
    static std::string FormatSeconds(double seconds);

private:
    struct Point {
        double at;
        int64_t done;
    };
    double window_;
    std::deque<Point> points_;
    int64_t done_ = 0, known_ = 0;
};

}  // namespace plat::http
