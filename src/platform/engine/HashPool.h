// Worker threads that compute MD5 digests of files: whole copies (the check's re-digest
// of stored files) and files still being written (a download streamed to disk, hashed
// as its bytes land). One shared pool for the process, sized from the machine's cores
// unless set (SetSharedThreads, before first use).
//
// Contract: every job is done on a pool thread; its result is read through the job
// object from any thread (done() is the hand-over point). Destroying the pool finishes
// the queued work first.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/Crypto.h"

namespace plat::engine {

class HashPool {
public:
    // A whole file, hashed on the pool.
    class FileJob {
    public:
        const std::string& path() const { return path_; }
        // Thread-safe; once true, digest() and error() no longer change.
        bool done() const;
        // Blocks until done (tests, shutdown).
        void Wait() const;
        // Blocks until done or `seconds` passed; true when done.
        bool WaitFor(double seconds) const;
        // The digest; absent when the file could not be read (error() says why).
        const std::optional<Md5Digest>& digest() const { return digest_; }
        const std::string& error() const { return error_; }

    private:
        friend class HashPool;
        std::string path_;
        std::optional<Md5Digest> digest_;
        std::string error_;
        mutable std::mutex mutex_;
        mutable std::condition_variable cv_;
        bool done_ = false;
    };

    // Follows a file while another thread writes it from its start: Publish(n) says the
    // first n bytes are written and will not change; the pool hashes up to there, never
    // past it, reading the file back (from the page cache) in pieces of 256 KiB.
    class StreamJob {
    public:
        ~StreamJob();
        // Any thread. `length` only grows.
        void Publish(uint64_t length);
        // Once everything published is hashed, `done` runs on a pool thread with the
        // digest, or with nullopt and the reason when the file could not be read.
        // Called at most once, after the last Publish.
        void FinishThen(std::function<void(std::optional<Md5Digest>, std::string error)> done);
        // Stops following; returns once no pool thread reads the file for this job.
        void Abandon();

    private:
        friend class HashPool;
        void RunSlice();
        HashPool* pool_ = nullptr;
        int fd_ = -1;
        Md5 md5_;
        std::mutex mutex_;
        std::condition_variable idle_;
        uint64_t published_ = 0, hashed_ = 0;
        bool queued_ = false, running_ = false, abandoned_ = false, failed_ = false;
        std::string error_;
        std::function<void(std::optional<Md5Digest>, std::string)> done_;
        std::weak_ptr<StreamJob> self_;
    };

    // 0 threads: one per core (at least 1).
    explicit HashPool(unsigned threads = 0);
    ~HashPool();
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    // The process-wide pool, made on first use.
    static HashPool& Shared();
    // The size of the shared pool (0: from the cores). Takes effect when the shared pool
    // is made; false when it exists already.
    static bool SetSharedThreads(unsigned threads);

    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

    std::shared_ptr<FileJob> HashFile(std::string path);
    // The same for many files at once, queued in their order under one lock (a caller
    // handing over thousands would otherwise contend with the workers at every one).
    std::vector<std::shared_ptr<FileJob>> HashFiles(std::vector<std::string> paths);
    // Opens `path` for reading; throws std::runtime_error naming it when that fails.
    std::shared_ptr<StreamJob> Follow(const std::string& path);
    // Runs `task` on a pool thread.
    void Post(std::function<void()> task);

private:
    void Run();
    static std::function<void()> HashTask(std::shared_ptr<FileJob> job);
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace plat::engine
