#include "versioning/ObsoleteCopies.h"

#include <chrono>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "base/Debug.h"
#include "platform/engine/Component.h"
#include "platform/engine/Files.h"
#include "platform/engine/TextFormat.h"
#include "versioning/DownloadConfig.h"
#include "versioning/ListFetch.h"

namespace Game {

ObsoleteCopies::~ObsoleteCopies() {
    End();
}

void ObsoleteCopies::Remove(const ListFetch& lists, const Table& downloaded,
                            const OnDemandNames& onDemand) {
    End();
    // Paths an update list named, that nothing names now (chosen here: the hook and the
    // tables belong to the main thread).
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> obsolete;
    auto consider = [&](const std::string& path) {
        if (downloaded.Contains(path) || !seen.insert(path).second) return;
        if (onDemand && onDemand(path)) return;
        obsolete.push_back(path);
    };
    for (const std::string& path : lists.listedAtRead()) consider(path);
    for (const auto& [path, md5] : lists.packageTable()) consider(path);
    for (const ResItem& e : lists.listFile()) consider(*e.res_path);
    if (obsolete.empty()) return;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto work = [root = DownloadConfig::downLoadPath(), paths = std::move(obsolete), cancel] {
        Removed removed;
        for (const std::string& path : paths) {
            if (cancel->load()) break;
            const std::string copy = plat::engine::JoinPath(root, path);
            uint64_t bytes = 0;
            std::string error;
            if (plat::engine::RemovePlainFile(copy, &bytes, &error)) {
                ++removed.files;
                removed.bytes += bytes;
            } else if (!error.empty()) {
                removed.errors.push_back(copy + " " + error);
            }
        }
        return removed;
    };
    cancel_ = cancel;
    try {
        removal_ = std::async(std::launch::async, std::move(work));
    } catch (const std::system_error&) {  // no thread to be had: here
        std::promise<Removed> here;
        here.set_value(work());
        removal_ = here.get_future();
    }
    plat::engine::FrameTask task = Report();
    if (!task.Done()) context_.Host().StartCoroutine(std::move(task));
}

plat::engine::FrameTask ObsoleteCopies::Report() {
    const std::weak_ptr<bool> alive = alive_;
    const uint64_t removal = removals_;
    for (;;) {
        if (alive.expired() || removals_ != removal || !removal_.valid()) co_return;
        if (removal_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        co_await plat::engine::NextFrame{};
    }
    Log(removal_.get());
}

void ObsoleteCopies::Log(const Removed& removed) {
    for (const std::string& error : removed.errors)
        Debug::LogError("Delete obsolete copy error: " + error);
    if (removed.files > 0)
        Debug::Log(plat::engine::FormatText(
            "Removed {0} downloaded copies that no list names any more: {1} bytes freed",
            {std::to_string(removed.files), std::to_string(removed.bytes)}));
}

void ObsoleteCopies::End() {
    ++removals_;
    if (!removal_.valid()) return;
    cancel_->store(true);
    Log(removal_.get());
}

}  // namespace Game
