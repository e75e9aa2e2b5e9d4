// Flushes stored files to disk on threads of its own as they are handed over, so a
// download's main-thread work never waits for the disk; several flushes in flight let
// the file system commit them together. Wait() is the point where everything handed
// over so far is durable (data, and the directory entries of its renames) or the first
// failure is known.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat::engine {

class FileFlusher {
public:
    explicit FileFlusher(unsigned threads = 4);
    // Finishes what was handed over, then stops the thread.
    ~FileFlusher();
    FileFlusher(const FileFlusher&) = delete;
    FileFlusher& operator=(const FileFlusher&) = delete;

    // Any thread. `path` is flushed soon (see SyncFiles).
    void Add(std::string path);
    // The same, and `done` runs on the flusher's thread once it is: true, or false with
    // the reason (a failed flush of several files together fails each of them).
    void Add(std::string path, std::function<void(bool ok, const std::string& error)> done);
    // Any thread. A path handed over before (its flush done or on its way) is only looked
    // at again: it must still be a file there, or Wait() fails as for a failed flush. It
    // costs no flush of its own.
    void Confirm(std::string path);
    // Blocks until every path added before the call is flushed. False with the first
    // failure's reason since the last Wait (the failure is then forgotten).
    bool Wait(std::string* error = nullptr);
    // Waits at most `seconds` for everything added so far to be flushed; true when it is
    // (the outcome is then Wait()'s, without blocking).
    bool WaitFor(double seconds) const;
    // Paths added and not yet flushed.
    size_t pending() const;
    // Calls of Wait() so far: an owner that finds none since it added its paths knows
    // that no other waiter took the failure of one of them.
    uint64_t waits() const;

private:
    // From this many waiting paths on, a thread takes up to kTogetherMax of them at once.
    static constexpr size_t kTogetherFrom = 8, kTogetherMax = 128;
    void Run();
    mutable std::mutex mutex_;
    std::condition_variable work_;
    mutable std::condition_variable idle_;
    struct Item {
        std::string path;
        std::function<void(bool, const std::string&)> done;
        bool confirm = false;  // looked at, not flushed
    };
    std::deque<Item> queue_;
    std::vector<std::string> dirs_;  // of the files flushed, flushed once the queue is done
    size_t busy_ = 0;
    std::string failure_;
    uint64_t waits_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace plat::engine
