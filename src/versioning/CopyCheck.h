// The comparison of the stored copies with the lists, around the pure decision of
// CopyComparison.h: which copies are digested (handed to the hashing pool together, so
// they are read on every core while the frames go on), the comparison in list order once
// their digests are in, and the record of what it found good when nothing is left to
// fetch (the copies flushed, then the downloaded list written).
//
// Owns: the files to fetch (VersionMgr::listNeedUpdate), the copies the comparison newly
// recorded (a cut-short run may have left them unflushed: they are flushed before a list
// names them) and whether it changed the downloaded table. The lists are ListFetch's; the
// downloaded table is the manager's; the flusher is the download's (UpdateDownload).
// Threads: main thread; the digests on the hashing pool's threads, the flushes of many
// recorded copies on the flusher's. Frame tasks run on the manager's host.
// Callbacks: `compared` (Start) and `then` (Record) run once each, on the main thread
// (inside the call when nothing has to wait), never for a check that a newer one replaced.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/FileFlusher.h"
#include "platform/engine/FrameTask.h"
#include "platform/engine/HashPool.h"
#include "platform/engine/OrderedMap.h"
#include "versioning/CopyComparison.h"
#include "versioning/ResItem.h"
#include "versioning/StepContext.h"

namespace Game {

class ListFetch;

class CopyCheck {
public:
    using Table = plat::engine::OrderedMap<std::string, std::string>;
    // Up to this many recorded copies are flushed within the frame of the comparison.
    static constexpr size_t kCopiesFlushedInFrame = 32;

    CopyCheck(StepContext& context, ListFetch& lists, Table& downloaded,
              plat::engine::FileFlusher& flusher)
        : context_(context), lists_(lists), downloaded_(downloaded), flusher_(flusher) {}
    CopyCheck(const CopyCheck&) = delete;
    CopyCheck& operator=(const CopyCheck&) = delete;

    // A new check: nothing to fetch, nothing recorded.
    void Reset();
    // Digests the copies the comparison reads (every server-list file, or with
    // `unvouchedOnly` only those neither the package nor the downloaded list vouches for),
    // waits for them across frames, compares, and calls `compared`.
    void Start(bool unvouchedOnly, std::function<void()> compared);
    // After a comparison that left nothing to fetch: lists what it recorded (`all`: a full
    // comparison, whose list takes the server's version and keeps only its release), many
    // copies flushed on the flusher's threads across frames. `then` follows; `released` is
    // true when a full comparison's list was written (what no list names may go).
    void Record(bool all, std::function<void(bool released)> then);
    // The download's list named what the comparison recorded.
    void Listed();

    const std::vector<ResItem>& toFetch() const { return toFetch_; }
    const std::vector<std::string>& recorded() const { return recorded_; }

private:
    // What was found of the stored copies a comparison reads, by index in the server list:
    // the copy's digest job, or none; `looked` says whether none means no copy there (else
    // the comparison looks itself). `packaged` keeps what the package list said of the
    // entry, so the comparison does not look it up again.
    struct Jobs {
        std::vector<std::shared_ptr<plat::engine::HashPool::FileJob>> jobs;
        std::vector<bool> looked;
        std::vector<Packaged> packaged;
    };
    Jobs HashCopies(bool unvouchedOnly);
    plat::engine::FrameTask CompareWhenHashed(std::shared_ptr<Jobs> jobs, bool unvouchedOnly,
                                              std::function<void()> compared);
    // The decision per entry is DecideCopy's; this gathers its facts, applies it and logs.
    void Compare(bool unvouchedOnly, const Jobs* digests);
    plat::engine::FrameTask RecordWhenFlushed(bool all, std::function<void(bool)> then);
    // Flushes (unless `flushed`) and lists what the comparison recorded; true when a full
    // comparison's list was written.
    bool RecordNow(bool all, bool flushed);

    StepContext& context_;
    ListFetch& lists_;
    Table& downloaded_;
    plat::engine::FileFlusher& flusher_;
    std::vector<ResItem> toFetch_;
    std::vector<std::string> recorded_;
    bool tableChanged_ = false;
};

}  // namespace Game
