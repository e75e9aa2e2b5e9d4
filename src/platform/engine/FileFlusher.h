// Flushes stored files to disk on a thread of its own, one after another as they are
// handed over, so a download's main-thread work never waits for the disk; Wait() is
// the point where everything handed over so far is durable (data and the directory
// entries of its renames) or the first failure is known.
#pragma once
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace plat::engine {

class FileFlusher {
public:
    FileFlusher();
    // Finishes what was handed over, then stops the thread.
    ~FileFlusher();
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    // Any thread. `path` is flushed soon (see SyncFiles).
    void Add(std::string path);
    // Blocks until every path added before the call is flushed. False with the first
    // failure's reason since the last Wait (the failure is then forgotten).
    bool Wait(std::string* error = nullptr);
    // Paths added and not yet flushed.
    size_t pending() const;

private:
    void Run();
    mutable std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::deque<std::string> queue_;
    size_t busy_ = 0;
    std::string failure_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace plat::engine
