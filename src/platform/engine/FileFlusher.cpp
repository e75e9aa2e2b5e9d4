/*
 * Worker threads sync queued paths to disk, and waiters learn the outcome through one shared
 * failure text. A worker takes one path or a batch under the mutex, does the disk work with it
 * released, then records the result. The worker that finds the queue empty and no other batch in
 * progress also syncs the folders gathered so far, and only then are waiters woken.
 */
#include "platform/engine/FileFlusher.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/engine/Files.h"

namespace plat::engine {

FileFlusher::FileFlusher(unsigned threads) {
    // A count of 0 still starts one worker, since otherwise queued paths would never be taken and
    // Wait() would block.
    for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { Run(); });
}

FileFlusher::~FileFlusher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    // Workers leave only once the queue is empty, so the join also waits for the remaining
    // flushes.
    for (auto& t : threads_) t.join();
}

void FileFlusher::Add(std::string path) {
    Add(std::move(path), {});
}

void FileFlusher::Add(std::string path,
                      std::function<void(bool ok, const std::string& error)> done) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(path), std::move(done)});
    }
    work_.notify_one();
}

void FileFlusher::Confirm(std::string path) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(Item{std::move(path), {}, true});
    }
    work_.notify_one();
}

uint64_t FileFlusher::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

bool FileFlusher::Wait(std::string* error) {
    std::unique_lock lock(mutex_);
    ++waits_;
    // An empty queue is not enough: paths already taken by a worker are counted in busy_ alone.
    idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    if (failure_.empty()) return true;
    if (error) *error = failure_;
    failure_.clear();
    return false;
}

bool FileFlusher::WaitFor(double seconds) const {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(
        lock, std::chrono::duration<double>(seconds),
        [&] { return queue_.empty() && busy_ == 0; });
}

size_t FileFlusher::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + busy_;
}

void FileFlusher::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, with nothing left to do
        // A backlog is flushed together (one write-out of the file system for the lot),
        // a file on its own by itself.
        std::vector<std::string> paths, confirms;
        std::vector<std::function<void(bool, const std::string&)>> dones;
        // With 7 waiting, one is taken; with 200, this worker takes 128 and leaves 72 for the next
        // round.
        size_t take = queue_.size() >= kTogetherFrom ? std::min(queue_.size(), kTogetherMax) : 1;
        for (size_t i = 0; i < take; ++i) {
            (queue_.front().confirm ? confirms : paths).push_back(std::move(queue_.front().path));
            if (queue_.front().done) dones.push_back(std::move(queue_.front().done));
            queue_.pop_front();
        }
        busy_ += take;
        lock.unlock();
        std::string error;
        bool ok = true;
        for (const std::string& path : confirms) {
            if (!FileExists(path)) {
                ok = false;
                error = "cannot open " + path + ": the stored file is gone";
                break;
            }
        }
        if (ok && !paths.empty())
            ok = paths.size() == 1 ? SyncFiles(paths, &error, /*directories=*/false)
                                   : SyncFilesTogether(paths, &error);
        // Runs unlocked, so a callback may call Add(). It must not call Wait(), because its own
        // batch still counts in busy_.
        for (auto& done : dones) done(ok, error);
        lock.lock();
        // Keeps one count for this batch until its folders are noted: a take of 8 subtracts 7 here
        // and the last 1 below.
        busy_ -= take - 1;
        if (!ok && failure_.empty()) failure_ = error;
        for (const auto& path : paths) {
            std::string dir = std::filesystem::path(path).parent_path().string();
            if (ok && std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end())
                dirs_.push_back(dir);
        }
        if (--busy_ == 0 && queue_.empty()) {
            // The last of a run: the folders' entries of the renames, once each.
            std::vector<std::string> dirs;
            dirs.swap(dirs_);
            // Counts the folder sync as work, so a waiter cannot see an idle flusher while the
            // lock is released.
            ++busy_;
            lock.unlock();
            for (const std::string& d : dirs) {
                if (!SyncDirectory(d.empty() ? "." : d, &error)) {
                    std::lock_guard relock(mutex_);
                    if (failure_.empty()) failure_ = error;
                }
            }
            lock.lock();
            --busy_;
        }
        // Paths may have arrived during the folder sync, in which case a later round does the
        // waking.
        if (busy_ == 0 && queue_.empty()) idle_.notify_all();
    }
}

}  // namespace plat::engine
