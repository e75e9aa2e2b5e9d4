/*
 * Caps how many transfers run at once by counting places in carried_. Submit takes a free place or
 * queues; Completed and Cancel give one back through Release, which starts the next waiting
 * request in it. The transfer's carriedInLane_ flag marks that it holds a place, and the atomic
 * exchange in both paths gives that place back once even when completion and cancellation meet.
 */
#include "platform/http/TransferLane.h"

#include <algorithm>

#include "platform/http/Transfer.h"
#include "platform/http/Transport.h"

namespace plat::http {

TransferLane::TransferLane(int limit) : limit_(std::max(1, limit)) {}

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
        if (carried_ >= limit_) {
            waiting_.emplace_back(transport, std::move(transfer));
            return;
        }
        ++carried_;
        transfer->carriedInLane_.store(true);
    }
    // Outside the lock: a transport that completes the transfer within Start comes back through
    // Completed to Release, which locks the same mutex.
    transport->Start(std::move(transfer));
}

void TransferLane::Completed(Transfer& transfer) {
    if (transfer.carriedInLane_.exchange(false)) Release();
}

void TransferLane::Cancel(const std::shared_ptr<Transport>& transport,
                          const std::shared_ptr<Transfer>& transfer) {
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Waiting& w) { return w.second == transfer; });
        if (it != waiting_.end()) {
            waiting_.erase(it);
            return;
        }
    }
    transport->Cancel(transfer);
    if (transfer->carriedInLane_.exchange(false)) Release();
}

void TransferLane::Release() {
    Waiting next;
    {
        std::lock_guard lock(mutex_);
        // A cancelled request still waiting is dropped here rather than carried.
        while (!waiting_.empty() && waiting_.front().second->cancelled.load())
            waiting_.pop_front();
        if (waiting_.empty()) {
            --carried_;
            return;
        }
        // The place passes straight on, so carried_ stays as it is: with limit 2, when A of A and
        // B ends, C starts and the count remains 2.
        next = std::move(waiting_.front());
        waiting_.pop_front();
        next.second->carriedInLane_.store(true);
    }
    next.first->Start(std::move(next.second));
}

}  // namespace plat::http
