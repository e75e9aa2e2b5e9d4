/*
 * Computes MD5 digests on a fixed set of worker threads that take tasks from one first-in,
 * first-out queue. A file job hashes a finished file in a single task and wakes whoever waits on
 * it. A stream job follows a file that is still being written: Follow opens it, Publish raises the
 * length that may be read, and FinishThen asks for the digest once hashing has caught up. It works
 * in short slices that queue themselves again, with at most one slice of a job active at a time,
 * which keeps the bytes in order.
 */
#include "platform/engine/HashPool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace plat::engine {
namespace {

constexpr uint64_t kPiece = 256 * 1024;
// A stream job hands its thread back after this many pieces, so one fast download
// cannot keep the others (or a check's copies) waiting.
constexpr int kPiecesPerTurn = 32;

// Guards the two values below. A thread count of 0 lets the constructor choose.
std::mutex g_sharedMutex;
unsigned g_sharedThreads = 0;
bool g_sharedMade = false;

}  // namespace

bool HashPool::FileJob::done() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void HashPool::FileJob::Wait() const {
    std::unique_lock lock(mutex_);
    // The predicate also covers a job that finished before the wait began.
    cv_.wait(lock, [&] { return done_; });
}

bool HashPool::FileJob::WaitFor(double seconds) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done_; });
}

HashPool::StreamJob::~StreamJob() {
    if (fd_ >= 0) ::close(fd_);
}

void HashPool::StreamJob::Publish(uint64_t length) {
    std::lock_guard lock(mutex_);
    // Lengths only go up, so a repeated or smaller value changes nothing.
    published_ = std::max(published_, length);
    // A running slice needs no new task: it checks published_ again under this mutex before it
    // stops, so the new length is not missed.
    if (!queued_ && !running_ && !abandoned_) {
        queued_ = true;
        // The task holds a strong reference, which keeps the job and its descriptor alive until
        // the slice has run. Locks are taken in the order job, then pool.
        pool_->Post([self = self_.lock()] { self->RunSlice(); });
    }
}

// Posts a slice even if no bytes are left to hash, so `done` runs on a pool thread and not inside
// this call.
void HashPool::StreamJob::FinishThen(
    std::function<void(std::optional<Md5Digest>, std::string)> done) {
    std::lock_guard lock(mutex_);
    done_ = std::move(done);
    if (!queued_ && !running_ && !abandoned_) {
        queued_ = true;
        pool_->Post([self = self_.lock()] { self->RunSlice(); });
    }
}

// Waits for a running slice, which sees the flag after its current piece at the latest. A slice
// still in the queue finds the flag set and reads nothing.
void HashPool::StreamJob::Abandon() {
    std::unique_lock lock(mutex_);
    abandoned_ = true;
    done_ = nullptr;
    idle_.wait(lock, [&] { return !running_; });
}

void HashPool::StreamJob::RunSlice() {
    thread_local std::vector<uint8_t> buffer(kPiece);
    std::unique_lock lock(mutex_);
    queued_ = false;
    running_ = true;
    for (int pieces = 0; !abandoned_;) {
        if (!failed_ && hashed_ < published_) {
            if (pieces == kPiecesPerTurn) {
                // The lock stays held from here to the end of the slice, so a worker that picks up
                // the new task at once blocks until running_ is cleared below.
                queued_ = true;
                pool_->Post([self = self_.lock()] { self->RunSlice(); });
                break;
            }
            uint64_t from = hashed_;
            uint64_t to = std::min(published_, from + kPiece);
            // Reading and hashing go on without the lock, so Publish does not wait for the disk.
            // md5_ and hashed_ stay consistent because running_ keeps a second slice from being
            // posted.
            lock.unlock();
            std::string error;
            uint64_t at = from;
            // pread may return less than asked for, hence the loop. With 600 KiB published, the
            // pieces are 256, 256 and 88 KiB.
            while (at < to) {
                ssize_t n = ::pread(fd_, buffer.data(), static_cast<size_t>(to - at),
                                    static_cast<off_t>(at));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    error = n < 0 ? std::strerror(errno) : "the file is shorter than written";
                    break;
                }
                md5_.Update(buffer.data(), static_cast<size_t>(n));
                at += static_cast<uint64_t>(n);
            }
            lock.lock();
            hashed_ = at;
            if (!error.empty()) {
                failed_ = true;
                error_ = "cannot read back the file being hashed: " + error;
            }
            ++pieces;
            continue;
        }
        if (done_ && (failed_ || hashed_ == published_)) {
            auto done = std::move(done_);
            done_ = nullptr;
            std::optional<Md5Digest> digest;
            if (!failed_) digest = md5_.Final();
            std::string error = error_;
            // Cleared before the callback, which runs without the lock, so the callback may itself
            // call Abandon() without waiting for its own slice.
            running_ = false;
            idle_.notify_all();
            lock.unlock();
            done(digest, std::move(error));
            return;
        }
        break;
    }
    running_ = false;
    idle_.notify_all();
}

HashPool::HashPool(unsigned threads) {
    // hardware_concurrency() may return 0 when the count is unknown; the pool still gets one
    // thread.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

// Workers leave only once the queue is empty, so tasks already queued are finished before the
// joins return.
HashPool::~HashPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
}

HashPool& HashPool::Shared() {
    static HashPool* pool = [] {
        std::lock_guard lock(g_sharedMutex);
        g_sharedMade = true;
        // Kept for the whole process: stream jobs may still finish while statics go.
        return new HashPool(g_sharedThreads);
    }();
    return *pool;
}

// Has an effect only before the first Shared() call; afterwards it returns false and the pool
// keeps its size.
bool HashPool::SetSharedThreads(unsigned threads) {
    std::lock_guard lock(g_sharedMutex);
    if (g_sharedMade) return false;
    g_sharedThreads = threads;
    return true;
}

std::shared_ptr<HashPool::FileJob> HashPool::HashFile(std::string path) {
    auto job = std::make_shared<FileJob>();
    job->path_ = std::move(path);
    Post(HashTask(job));
    return job;
}

// The jobs come back in the order of `paths`. All tasks enter the queue under one lock, followed
// by a single wake-up of the workers.
std::vector<std::shared_ptr<HashPool::FileJob>> HashPool::HashFiles(
    std::vector<std::string> paths) {
    std::vector<std::shared_ptr<FileJob>> jobs;
    std::vector<std::function<void()>> tasks;
    jobs.reserve(paths.size());
    tasks.reserve(paths.size());
    for (auto& path : paths) {
        auto& job = jobs.emplace_back(std::make_shared<FileJob>());
        job->path_ = std::move(path);
        tasks.push_back(HashTask(job));
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& task : tasks) tasks_.push_back(std::move(task));
    }
    work_.notify_all();
    return jobs;
}

std::function<void()> HashPool::HashTask(std::shared_ptr<FileJob> job) {
    return [job = std::move(job)] {
        std::optional<Md5Digest> digest;
        std::string error;
        // An exception leaving a task would end the process, so a failed read becomes the job's
        // error text, with no digest.
        try {
            digest = Md5File(job->path_);
        } catch (const std::exception& e) {
            error = e.what();
        }
        std::lock_guard lock(job->mutex_);
        job->digest_ = digest;
        job->error_ = std::move(error);
        job->done_ = true;
        job->cv_.notify_all();
    };
}

std::shared_ptr<HashPool::StreamJob> HashPool::Follow(const std::string& path) {
    auto job = std::make_shared<StreamJob>();
    job->pool_ = this;
    job->self_ = job;
    // The job has its own descriptor, so it goes on reading the same file even if the path is
    // renamed meanwhile.
    job->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (job->fd_ < 0)
        throw std::runtime_error("cannot open " + path + " to hash it: " + std::strerror(errno));
    return job;
}

void HashPool::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    work_.notify_one();
}

void HashPool::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        if (tasks_.empty()) return;  // stopping, with nothing left to do
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Tasks run without the pool's lock; a slice that posts its successor would otherwise
        // deadlock here.
        lock.unlock();
        task();
        lock.lock();
    }
}

}  // namespace plat::engine
