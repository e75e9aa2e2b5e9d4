#include "versioning/RetryPolicy.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "versioning/VersioningContext.h"

namespace Game {

RetryPolicy::RandomSource& RetryPolicy::DefaultRandom() {
    // Seeded once for the process: a download makes a policy per file, and opening the
    // entropy source for each was a measurable share of a many-file update.
    static RandomSource source = [] {
        static std::mutex mutex;
        static std::mt19937_64 engine(std::random_device{}());
        std::lock_guard lock(mutex);
        return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
    return source;
}

RetrySettings& RetryPolicy::DefaultSettings() {
    return VersioningContext::Process().retry;
}

RetryPolicy::RetryPolicy() : RetryPolicy(VersioningContext::Process()) {}

RetryPolicy::RetryPolicy(const VersioningContext& context) : RetryPolicy(context.retry) {}

RetryPolicy::RetryPolicy(RetrySettings settings, RandomSource random)
    : settings_(settings), random_(std::move(random)) {
    settings_.maxFailures = std::max(1, settings_.maxFailures);
    settings_.jitter = std::clamp(settings_.jitter, 0.0f, 1.0f);
    settings_.initialDelay = std::max(0.0f, settings_.initialDelay);
    settings_.maxDelay = std::max(settings_.initialDelay, settings_.maxDelay);
    settings_.maxRetryAfter = std::max(0.0f, settings_.maxRetryAfter);
}

float RetryPolicy::BaseDelay(int failureCount) const {
    if (failureCount < 1) return 0.0f;
    // 2^(k-1) overflows nothing: the exponent is capped long before a double would.
    double base = settings_.initialDelay * std::pow(2.0, std::min(failureCount - 1, 62));
    return static_cast<float>(std::min<double>(base, settings_.maxDelay));
}

bool RetryPolicy::IsRetryable(long status) {
    return status < 400 || status == 408 || status == 429 || status >= 500;
}

std::optional<float> RetryPolicy::OnFailure(const AttemptFailure& failure) {
    if (!IsRetryable(failure.status)) {
        // Jumps to the bound, e.g. from 1 to 5, so exhausted() holds at once.
        failures_ = std::max(failures_ + 1, settings_.maxFailures);
        return std::nullopt;
    }
    std::optional<float> wait = OnFailure();
    // An exhausted policy stays exhausted whatever Retry-After says; otherwise a wait of 1 s with
    // Retry-After 600 becomes 300 s under the default cap.
    if (wait && failure.retryAfter && *failure.retryAfter > 0)
        wait = std::max(*wait, static_cast<float>(std::min<double>(*failure.retryAfter,
                                                                   settings_.maxRetryAfter)));
    return wait;
}

std::optional<float> RetryPolicy::OnFailure() {
    ++failures_;
    if (failures_ >= settings_.maxFailures) return std::nullopt;
    double r = std::clamp(random_ ? random_() : DefaultRandom()(), 0.0, 1.0);
    double factor = 1.0 - settings_.jitter * r;
    return static_cast<float>(BaseDelay(failures_) * factor);
}

}  // namespace Game
