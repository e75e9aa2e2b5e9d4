// Spacing and bounding of repeated download attempts of one file.
//
// After the k-th consecutive failure (k = 1, 2, ...) the next attempt waits
//     base(k) = min(initialDelay * 2^(k-1), maxDelay)
// scaled by a jitter factor drawn uniformly from [1 - jitter, 1], so clients
// that failed together do not come back together and no wait exceeds the cap.
// With the defaults: 0.5 s, 1 s, 2 s, 4 s, ... capped at 30 s, each up to half
// shorter. After `maxFailures` consecutive failures the policy is exhausted: the
// caller stops retrying on its own and reports (the update shows the
// network-error panel). Success or Reset() starts the count again.
//
// What the answer said counts too (OnFailure(AttemptFailure)): a 4xx other than 408 and
// 429 will not change by asking again, so it exhausts the policy at once (the caller
// shows the panel naming the status); a Retry-After of a 429 or 503 is honoured, up to
// maxRetryAfter, as the least wait.
//
// Plain value type, main thread; the random source is injectable for tests.
#pragma once
#include <functional>
#include <optional>

namespace Game {

struct VersioningContext;

struct RetrySettings {
    float initialDelay = 0.5f;  // seconds before the attempt after the first failure
    float maxDelay = 30.0f;     // cap of the un-jittered wait
    float jitter = 0.5f;        // 0: exact schedule; 0.5: each wait in [base/2, base]
    int maxFailures = 5;        // consecutive failures of one file before giving up (>= 1)
    float maxRetryAfter = 300.0f;  // the longest wait a server's Retry-After may ask for
};

// One failed attempt as the network reported it.
struct AttemptFailure {
    long status = 0;                   // HTTP status of the answer; 0 when none came
    std::optional<double> retryAfter;  // seconds a 429 or 503 asked to wait
};

class RetryPolicy {
  public:
    // Uniform random number in [0, 1).
    using RandomSource = std::function<double()>;

    // The settings used by RetryPolicy objects made without explicit settings.
    // Process-wide, writable (the hot-update code or a host may tune them).
    static RetrySettings& DefaultSettings();

    // The source of policies made without one, drawn from at each failure. Process-wide,
    // seeded once; writable (a host or a test may replace it).
    static RandomSource& DefaultRandom();

    RetryPolicy();
    // With the retry settings of `context` (the process's: the default constructor).
    explicit RetryPolicy(const VersioningContext& context);
    explicit RetryPolicy(RetrySettings settings, RandomSource random = {});

    // An answer that may be different when asked again: none at all, 408, 429, 5xx (and
    // anything below 400, such as a body that failed its digest).
    static bool IsRetryable(long status);

    // Records one failure. Returns the seconds to wait before the next attempt,
    // or nullopt when this failure reached the bound (no further attempt is due).
    std::optional<float> OnFailure();
    // The same, told what the answer was (see the class comment).
    std::optional<float> OnFailure(const AttemptFailure& failure);
    // Records a success: the next failure counts as the first again.
    void OnSuccess() { failures_ = 0; }
    void Reset() { failures_ = 0; }

    int failures() const { return failures_; }
    bool exhausted() const { return failures_ >= settings_.maxFailures; }
    const RetrySettings& settings() const { return settings_; }

    // The un-jittered wait after the k-th consecutive failure (k >= 1).
    float BaseDelay(int failureCount) const;

  private:
    RetrySettings settings_;
    RandomSource random_;  // empty: DefaultRandom()
    int failures_ = 0;
};

}  // namespace Game
