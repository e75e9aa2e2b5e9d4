// A cap on how many requests of one group are carried by the transport at once.
//
// Requests sent with a lane beyond its limit wait in it, in the order they were sent;
// each transfer that completes or is given up lets the next one go at once, from the
// thread that ended it (the transport's worker or the hashing pool), so the network is
// kept busy between frames: a download of many small files is bound by the network, not
// by the frame rate at which its owner looks at the answers.
//
// A request waiting in the lane is in progress like any other; its watch (stall,
// deadline) starts when the transport takes it. Thread-safe.
//
// With a ceiling above the limit, the limit grows while throughput grows: over a link
// with a long round trip, small files carried a few at a time leave it idle between an
// answer and the next request. The body bytes the completions fetched (not those kept
// from a partial) are counted in windows (at least kWindow long and as many completions
// as the limit); when a window carried at least kGain times the bytes per second of the
// one before, the limit doubles (up to the ceiling) and a new window starts; the first
// window that does not, ends the growth for the lane's life. On a link the data already
// fills, nothing grows. (Doubling: the windows spent below the link's rate are most of
// what the growth costs, and over HTTP/2 a place more is a stream, not a connection.)
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plat::http {

class Transfer;
class Transport;

class TransferLane {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kWindow = std::chrono::milliseconds(250);
    static constexpr double kGain = 1.15;

    // `limit` < 1 is taken as 1; a `ceiling` at or below it keeps the limit fixed.
    // `now` is the clock the windows are measured with (tests give their own).
    explicit TransferLane(int limit, int ceiling = 0, std::function<Clock::time_point()> now = {});
    TransferLane(const TransferLane&) = delete;
    TransferLane& operator=(const TransferLane&) = delete;

    // Transfers the transport carries now, and requests waiting for their turn.
    size_t carried() const;
    size_t waiting() const;
    // Transfers it carries at once now.
    int limit() const;

    // Hands `transfer` to `transport` now when the lane has room, else queues it.
    void Submit(const std::shared_ptr<Transport>& transport, std::shared_ptr<Transfer> transfer);
    // The transfer completed: its place goes to the next one waiting.
    void Completed(Transfer& transfer);
    // The owner gives the transfer up: it leaves the queue, or the transport is told to
    // drop it and its place goes to the next one waiting.
    void Cancel(const std::shared_ptr<Transport>& transport,
                const std::shared_ptr<Transfer>& transfer);

private:
    using Waiting = std::pair<std::shared_ptr<Transport>, std::shared_ptr<Transfer>>;
    // Frees one place (of a completion of `bytes`, or of a transfer given up when
    // negative) and starts waiting requests in the places free (outside the lock).
    void Release(int64_t bytes);
    // A completion of `bytes` in the current window; grows the limit as the header says.
    void Measure(int64_t bytes);

    int limit_;
    const int ceiling_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    int carried_ = 0;
    std::deque<Waiting> waiting_;
    bool growing_;
    Clock::time_point windowStart_{};
    int64_t windowBytes_ = 0;
    int windowDone_ = 0;
    double lastRate_ = 0;  // bytes per second of the last window that grew the limit
};

}  // namespace plat::http
