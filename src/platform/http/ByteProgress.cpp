/*
 * Turns cumulative byte counts into a speed, a remaining time and display text. Sample maintains a
 * queue of points in time order; the speed is the slope between its first and last point, and the
 * remaining time and Describe build on that.
 */
#include "platform/http/ByteProgress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace plat::http {

ByteProgress::ByteProgress(double windowSeconds) : window_(std::max(0.1, windowSeconds)) {}

void ByteProgress::Sample(double now, int64_t done, int64_t known) {
    done_ = done;
    known_ = std::max(known, done);
    // A clock that steps back is held at the last time, so the span never turns negative.
    if (!points_.empty() && now < points_.back().at) now = points_.back().at;
    points_.push_back({now, done});
    // Keep the newest point at least a window old as the start.
    while (points_.size() > 2 && now - points_[1].at >= window_) points_.pop_front();
}

double ByteProgress::bytesPerSecond() const {
    if (points_.size() < 2) return 0;
    double span = points_.back().at - points_.front().at;
    if (span <= 0) return 0;
    // A count that fell, as when a download starts over, gives 0 rather than a negative speed.
    return std::max<double>(0, static_cast<double>(points_.back().done - points_.front().done)) /
           span;
}

std::optional<double> ByteProgress::secondsLeft() const {
    double speed = bytesPerSecond();
    if (speed <= 0) return std::nullopt;
    return static_cast<double>(known_ - done_) / speed;
}

std::string ByteProgress::FormatBytes(double bytes) {
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(static_cast<long long>(bytes)) + " B";
    double v = bytes / 1024;
    int u = 0;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string ByteProgress::FormatSeconds(double seconds) {
    // Rounds up before splitting, so 59.2 becomes 60 and prints "1 min 0 s".
    auto s = static_cast<long long>(std::ceil(std::max(0.0, seconds)));
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

std::string ByteProgress::Describe() const {
    std::string text = FormatBytes(static_cast<double>(done_)) + " of " +
                       FormatBytes(static_cast<double>(known_));
    double speed = bytesPerSecond();
    if (speed > 0) text += ", " + FormatBytes(speed) + "/s";
    if (auto left = secondsLeft(); left && done_ < known_)
        text += ", " + FormatSeconds(*left) + " left";
    return text;
}

}  // namespace plat::http
