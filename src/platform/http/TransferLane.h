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
#pragma once
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace plat::http {

class Transfer;
class Transport;

class TransferLane {
public:
    // `limit` < 1 is taken as 1.
    explicit TransferLane(int limit);
    TransferLane(const TransferLane&) = delete;
    TransferLane& operator=(const TransferLane&) = delete;

    // Transfers the transport carries now, and requests waiting for their turn.
    size_t carried() const;
    size_t waiting() const;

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
    // Frees one place and starts the next waiting request in it (outside the lock).
    void Release();

    const int limit_;
    mutable std::mutex mutex_;
    int carried_ = 0;
    std::deque<Waiting> waiting_;
};

}  // namespace plat::http
