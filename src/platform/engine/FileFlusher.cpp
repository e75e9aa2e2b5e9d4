#include "platform/engine/FileFlusher.h"

#include <vector>

#include "platform/engine/Files.h"

namespace plat::engine {

FileFlusher::FileFlusher() : thread_([this] { Run(); }) {}

FileFlusher::~FileFlusher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    thread_.join();
}

void FileFlusher::Add(std::string path) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(path));
    }
    work_.notify_one();
}

bool FileFlusher::Wait(std::string* error) {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    if (failure_.empty()) return true;
    if (error) *error = failure_;
    failure_.clear();
    return false;
}

size_t FileFlusher::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + busy_;
}

void FileFlusher::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        // Whatever has gathered goes in one pass, so files of one folder share the
        // folder's flush.
        std::vector<std::string> batch(queue_.begin(), queue_.end());
        queue_.clear();
        busy_ = batch.size();
        lock.unlock();
        std::string error;
        bool ok = SyncFiles(batch, &error);
        lock.lock();
        if (!ok && failure_.empty()) failure_ = error;
        busy_ = 0;
        idle_.notify_all();
    }
}

}  // namespace plat::engine
