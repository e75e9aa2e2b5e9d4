// Hashes response bodies on a thread of its own while they arrive, so the receiving
// thread only copies bytes. A body is followed only while it grows inside storage that
// never moves (reserved up front to its final size); the receiver publishes how far the
// bytes are written and the digest thread hashes up to there, never past it.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/engine/Crypto.h"

namespace plat::http::detail {

class BodyDigester {
public:
    struct Job;

    BodyDigester();
    // Finishes the bodies handed over with FinishThen, then stops the thread.
    ~BodyDigester();
    BodyDigester(const BodyDigester&) = delete;
    BodyDigester& operator=(const BodyDigester&) = delete;

    // Follows the bytes written at `base` onwards, continuing `md5`. `base` must stay
    // valid and unmoved until the job is stopped, abandoned or finished.
    std::shared_ptr<Job> Follow(const uint8_t* base, plat::engine::Md5 md5);
    // The first `length` bytes at `base` are written and will not change.
    void Publish(Job& job, size_t length);
    // Waits until everything published is hashed; the digest thread lets go of the job and
    // the running digest is handed back (to go on inline).
    plat::engine::Md5 Stop(Job& job);
    // Waits until the digest thread no longer reads the job's bytes and forgets it.
    void Abandon(Job& job);
    // Once everything published is hashed, the digest thread calls `done` with the digest.
    void FinishThen(Job& job, std::function<void(const plat::engine::Md5Digest&)> done);

private:
    void Run();
    Job* NextRunnable();

    std::mutex mutex_;
    std::condition_variable work_;  // the digest thread waits here
    std::condition_variable idle_;  // callers of Stop and Abandon wait here
    std::vector<std::shared_ptr<Job>> jobs_;
    Job* busy_ = nullptr;  // the job whose bytes are being hashed outside the lock
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace plat::http::detail
