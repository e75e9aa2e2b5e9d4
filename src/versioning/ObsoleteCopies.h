// The removal of downloaded copies no list names any more, once a new downloaded list is
// written and durable (or the list was deleted for the package): the stored copies of
// paths that an update list named (the downloaded list as it was read, the package list,
// the server list) and that neither the downloaded list now nor the on-demand list names.
// Nothing else in the persistent directory is touched (the shell's and the Java side's own
// files, partial downloads, the game's own files), and only plain files: never a folder,
// never through a link (plat::engine::RemovePlainFile). One information line says what
// was freed, one error line names each copy that could not be removed.
//
// Owns: the removal in flight (a thread of its own) and its cancel flag.
// Threads: the paths are chosen on the main thread (the tables and the on-demand hook
// belong to it); the files are removed off it; the report is a frame task on the host.
// Lifetime: End() (the destructor too) stops a removal between two files and reports it.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/FrameTask.h"
#include "platform/engine/OrderedMap.h"
#include "versioning/StepContext.h"

namespace Game {

class ListFetch;

class ObsoleteCopies {
public:
    using Table = plat::engine::OrderedMap<std::string, std::string>;
    // Whether the on-demand list names a path (empty: none is known).
    using OnDemandNames = std::function<bool(const std::string& path)>;

    explicit ObsoleteCopies(StepContext& context) : context_(context) {}
    ~ObsoleteCopies();
    ObsoleteCopies(const ObsoleteCopies&) = delete;
    ObsoleteCopies& operator=(const ObsoleteCopies&) = delete;

    // Ends a removal that runs, then starts the removal of what `lists` named and neither
    // `downloaded` nor `onDemand` names.
    void Remove(const ListFetch& lists, const Table& downloaded, const OnDemandNames& onDemand);
    // Stops a removal that runs (between two files) and waits for it.
    void End();

private:
    struct Removed {
        size_t files = 0;
        uint64_t bytes = 0;
        std::vector<std::string> errors;
    };
    plat::engine::FrameTask Report();
    static void Log(const Removed& removed);

    StepContext& context_;
    std::future<Removed> removal_;
    uint64_t removals_ = 0;  // counts removals started or ended (a report of an old one ends)
    std::shared_ptr<std::atomic<bool>> cancel_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Game
