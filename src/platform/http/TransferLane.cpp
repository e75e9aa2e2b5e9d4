/*
 * Shares a limited number of places among transfers. Submit either takes a place or queues the
 * request, and Completed and Cancel both end in Release, which frees the place and starts queued
 * requests in its stead. While the limit may still grow, Release also feeds finished bytes to
 * Measure, which can raise it. The counters, queue and window are guarded by mutex_; calls into
 * the transport are made after it is let go.
 */
#include "platform/http/TransferLane.h"

#include <algorithm>

#include "platform/http/Transfer.h"
#include "platform/http/Transport.h"

namespace plat::http {

// Members are initialised in declaration order, so limit_ is settled before ceiling_ reads it.
// With limit 4 and ceiling 0 both become 4 and growing_ is false.
TransferLane::TransferLane(int limit, int ceiling, std::function<Clock::time_point()> now)
    : limit_(std::max(1, limit)),
      ceiling_(std::max(limit_, ceiling)),
      now_(now ? std::move(now) : [] { return Clock::now(); }),
      growing_(ceiling_ > limit_) {}

int TransferLane::limit() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

size_t TransferLane::carried() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(carried_);
}

size_t TransferLane::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void TransferLane::Submit(const std::shared_ptr<Transport>& transport,
                          std::shared_ptr<Transfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        // The first window opens with the first request, so idle time before it does not lower the
        // measured rate.
        if (growing_ && windowStart_ == Clock::time_point{}) windowStart_ = now_();
        if (carried_ >= limit_) {
            waiting_.emplace_back(transport, std::move(transfer));
            return;
        }
        // The place and its flag are set before Start, so a transfer that ends at once finds them
        // in place.
        ++carried_;
        transfer->carriedInLane_.store(true);
    }
    transport->Start(std::move(transfer));
}

void TransferLane::Completed(Transfer& transfer) {
    // Only the bytes that crossed the network measure it: not those kept from a partial.
    const int64_t kept = static_cast<int64_t>(transfer.response.resumedFrom);
    // The exchange lets one caller free the place, even when Completed and Cancel meet on the same
    // transfer.
    if (transfer.carriedInLane_.exchange(false))
        Release(std::max<int64_t>(0, transfer.bytesDone.load(std::memory_order_relaxed) - kept));
}

void TransferLane::Cancel(const std::shared_ptr<Transport>& transport,
                          const std::shared_ptr<Transfer>& transfer) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Waiting& w) { return w.second == transfer; });
        if (it != waiting_.end()) {
            // A queued request never took a place, so there is none to release.
            waiting_.erase(it);
            return;
        }
    }
    transport->Cancel(transfer);
    if (transfer->carriedInLane_.exchange(false)) Release(-1);
}

// Runs under the lock Release holds. Limit 4, ceiling 16: four completions with 1,000,000 bytes in
// 0.5 s give 2,000,000 bytes/s and limit 8; the next window needs eight completions and at least
// 2,300,000 bytes/s to reach 16.
void TransferLane::Measure(int64_t bytes) {
    const Clock::time_point now = now_();
    windowBytes_ += bytes;
    ++windowDone_;
    const double seconds = std::chrono::duration<double>(now - windowStart_).count();
    // An unfinished window stays open and keeps adding up.
    if (windowDone_ < limit_ || now - windowStart_ < kWindow || seconds <= 0) return;
    const double rate = static_cast<double>(windowBytes_) / seconds;
    if (lastRate_ > 0 && rate < lastRate_ * kGain) {
        growing_ = false;
        return;
    }
    lastRate_ = rate;
    limit_ = std::min(ceiling_, limit_ * 2);
    growing_ = limit_ < ceiling_;
    windowStart_ = now;
    windowBytes_ = 0;
    windowDone_ = 0;
}

void TransferLane::Release(int64_t bytes) {
    std::vector<Waiting> starts;
    {
        std::lock_guard lock(mutex_);
        --carried_;
        if (bytes >= 0 && growing_) Measure(bytes);
        // Several may start at once: if the limit went from 4 to 8 with 3 carried, five places are
        // free.
        while (carried_ < limit_) {
            // A cancelled request still waiting is dropped here rather than carried.
            while (!waiting_.empty() && waiting_.front().second->cancelled.load())
                waiting_.pop_front();
            if (waiting_.empty()) break;
            starts.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
            starts.back().second->carriedInLane_.store(true);
            ++carried_;
        }
    }
    for (auto& [transport, transfer] : starts) transport->Start(std::move(transfer));
}

}  // namespace plat::http
