/*
 * Hashes growing byte ranges on one background thread, a slice at a time. Follow queues a job,
 * Publish raises its limit, and Run hashes up to that limit until Stop, Abandon or FinishThen ends
 * the job. The queue and the counters are shared under one mutex, which is released while a slice
 * is hashed.
 */
#include "platform/http/BodyDigester.h"

#include <algorithm>
#include <utility>

namespace plat::http::detail {
namespace {
// Bounds how long Abandon waits for a slice in progress.
constexpr size_t kSlice = size_t{1} << 20;
}  // namespace

// md5 has no lock of its own: Run updates it with the mutex released while busy_ names the job, so
// Stop must not take it during that time.
struct BodyDigester::Job {
    const uint8_t* base = nullptr;
    plat::engine::Md5 md5;
    size_t published = 0;  // guarded by the mutex
    size_t hashed = 0;     // guarded by the mutex; advanced by the digest thread only
    std::function<void(const plat::engine::Md5Digest&)> done;  // set: finish once caught up
};

// thread_ is the last member declared, so the mutex, conditions and queue exist before Run uses
// them.
BodyDigester::BodyDigester() : thread_([this] { Run(); }) {}

BodyDigester::~BodyDigester() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    thread_.join();
}

std::shared_ptr<BodyDigester::Job> BodyDigester::Follow(const uint8_t* base,
                                                        plat::engine::Md5 md5) {
    auto job = std::make_shared<Job>();
    job->base = base;
    job->md5 = std::move(md5);
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
    return job;
}

void BodyDigester::Publish(Job& job, size_t length) {
    {
        std::lock_guard lock(mutex_);
        job.published = length;
    }
    work_.notify_one();
}

plat::engine::Md5 BodyDigester::Stop(Job& job) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return busy_ != &job && job.hashed == job.published; });
    std::erase_if(jobs_, [&](const auto& j) { return j.get() == &job; });
    return std::move(job.md5);
}

void BodyDigester::Abandon(Job& job) {
    std::unique_lock lock(mutex_);
    // Unlike Stop, this drops published bytes that are not hashed yet.
    idle_.wait(lock, [&] { return busy_ != &job; });
    std::erase_if(jobs_, [&](const auto& j) { return j.get() == &job; });
}

void BodyDigester::FinishThen(Job& job, std::function<void(const plat::engine::Md5Digest&)> done) {
    {
        std::lock_guard lock(mutex_);
        job.done = std::move(done);
    }
    work_.notify_one();
}

BodyDigester::Job* BodyDigester::NextRunnable() {
    // The caller holds the mutex. The earliest job with work wins, so later ones wait while it has
    // bytes left.
    for (auto& j : jobs_)
        if (j->hashed < j->published || j->done) return j.get();
    return nullptr;
}

void BodyDigester::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || NextRunnable(); });
        Job* job = NextRunnable();
        if (!job) return;  // stopping with nothing left to finish
        if (job->hashed < job->published) {
            size_t from = job->hashed;
            // 2.5 MiB of backlog takes three rounds: 1, 1 and 0.5 MiB.
            size_t to = std::min(job->published, from + kSlice);
            busy_ = job;
            lock.unlock();
            job->md5.Update(job->base + from, to - from);
            lock.lock();
            job->hashed = to;
            busy_ = nullptr;
            idle_.notify_all();
            continue;
        }
        // Caught up with a finished body: hand the digest over outside the lock.
        std::shared_ptr<Job> keep;
        // This reference keeps the job alive once it leaves the queue, even if the caller dropped
        // its own.
        for (auto& j : jobs_)
            if (j.get() == job) keep = j;
        std::erase_if(jobs_, [&](const auto& j) { return j.get() == job; });
        lock.unlock();
        plat::engine::Md5Digest digest = keep->md5.Final();
        keep->done(digest);
        // Released before locking again, so a callback destroyed here does not run its captures'
        // destructors under the mutex.
        keep.reset();
        lock.lock();
    }
}

}  // namespace plat::http::detail
