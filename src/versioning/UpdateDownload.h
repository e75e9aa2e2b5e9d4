// The update download: the files the comparison found are fetched through a
// DownloadWindow (several in flight at once; each verified against its listed digest and
// put in place by its `store` step, which touches only files and may run off the main
// thread; the bookkeeping of each stored file in list order on the main thread), then
// flushed, and only then named by the downloaded list (ListFetch::WriteDownloadedList).
// Downloaded copies found damaged where they were used are fetched again through a
// window of their own, against the digest the lists record.
//
// Owns: both windows, the file flusher (every stored file, and the copies the comparison
// recorded, are flushed on its threads before a list names them), the retry policy and
// the files in flight at once, the bytes the sizes announce for the download, and the
// damaged copies waiting for, or in, their fetch again. The files to fetch and the copies
// the comparison recorded belong to the manager (VersionMgr::listNeedUpdate and its
// records); they stay as they are while the download of that check runs.
// Threads: main thread, except the windows' `store` steps and the flusher's threads,
// which touch only files. Frame tasks run on the manager's host.
// Callbacks: Events::stored runs once per stored file, in list order; Events::listed once,
// when the downloaded list names every file. A failure goes to StepContext::Fail (a
// Download failure behind the panel) instead, and nothing follows it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/FileFlusher.h"
#include "platform/engine/FrameTask.h"
#include "platform/engine/OrderedMap.h"
#include "versioning/DownloadWindow.h"
#include "versioning/ResItem.h"
#include "versioning/RetryPolicy.h"
#include "versioning/StepContext.h"

namespace plat::http {
class ArrivedBody;
}

namespace Game {

class ListFetch;

// What became of a downloaded copy found damaged (see VersionMgr::ReportDamagedCopy).
enum class DamagedCopy { NotListed, PackageServes, FetchedAgain };

class UpdateDownload {
public:
    using Table = plat::engine::OrderedMap<std::string, std::string>;
    struct Events {
        std::function<void(size_t i)> stored;  // file i of the download is in place
        std::function<void()> listed;          // the downloaded list names every file
    };

    // `downloaded`: the manager's downloaded table (VersionMgr::dicDownLoadLocalPath).
    UpdateDownload(StepContext& context, ListFetch& lists, Table& downloaded);
    ~UpdateDownload();
    UpdateDownload(const UpdateDownload&) = delete;
    UpdateDownload& operator=(const UpdateDownload&) = delete;

    void SetRetryPolicy(RetryPolicy policy) { retry_ = std::move(policy); }
    RetryPolicy& retry() { return retry_; }
    void SetConcurrency(int files);
    int concurrency() const { return concurrency_; }
    // Body bytes so far (see DownloadWindow::bytes); known at least what the sizes announce.
    DownloadWindow::Bytes bytes() const;
    plat::engine::FileFlusher& flusher() { return flusher_; }

    // Ends both windows (a store in progress on a window's thread finishes first); none of
    // their callbacks runs afterwards.
    void Cancel();
    // A new check: the retry policy starts afresh and the damaged copies of the former
    // check are forgotten (the asset step meets them again against this check's list).
    void Reset();

    // Fetches files [index, end) of `files` once the sizes beside the server list are in
    // (an update the persistent folder cannot hold stops before its first byte), then
    // flushes them with `recorded` and writes the downloaded list.
    void Start(const std::vector<ResItem>& files, const std::vector<std::string>& recorded,
               size_t index, Events events);

    // A downloaded copy that turned out damaged where it was used: removed, then either
    // the package's copy of the same file serves, or it is fetched again (see
    // VersionMgr::ReportDamagedCopy). During the asset step (SetInAssetStep) the fetch waits
    // for StartRefetch and a failure is only kept (refetchError), for the step to report.
    DamagedCopy ReportDamaged(const std::string& path, const std::string& why);
    // Fetches the damaged copies met so far (one window at a time).
    void StartRefetch();
    // Damaged copies wait for their fetch or are being fetched (with a live host).
    bool FetchingAgain() const;
    // A window fetching damaged copies is at work.
    bool Refetching() const { return refetchWindow_ != nullptr; }
    // Why the last fetch of damaged copies failed (one line; its cause is recorded).
    const std::optional<std::string>& refetchError() const { return refetchError_; }
    // The asset step begins: copies fetched again before count as new.
    void BeginAssetStep();
    void SetInAssetStep(bool inAssetStep) { inAssetStep_ = inAssetStep; }

private:
    DownloadWindow::StoreResult StoreVerified(const DownloadWindow::Entry& e,
                                              plat::http::ArrivedBody& body);
    void FinishDownload();
    plat::engine::FrameTask WriteListWhenFlushed();
    plat::engine::FrameTask FlushRefetched(std::vector<std::string> paths);
    // `failure` (its cause recorded, its line logged outside the asset step) ends the fetch.
    void RefetchEnded(std::vector<std::string> paths, std::optional<StepFailure> failure);
    bool HostLive();

    StepContext& context_;
    ListFetch& lists_;
    Table& downloaded_;
    RetryPolicy retry_;
    int concurrency_;
    plat::engine::FileFlusher flusher_;
    const std::vector<ResItem>* files_ = nullptr;
    const std::vector<std::string>* recorded_ = nullptr;
    // Where the window began in files_, and the flusher's waits then: a wait of another
    // step since may have taken the flush failure of a file the window stored.
    size_t windowStart_ = 0;
    uint64_t flushWaitsAtStart_ = 0;
    Events events_;
    std::optional<uint64_t> updateBytes_;
    // The window in use stays alive until the next one replaces it (a callback of the old
    // one may be running).
    std::unique_ptr<DownloadWindow> window_;
    // Damaged copies to fetch again (paths, in the order met), the window fetching some,
    // the paths fetched again since the asset step began (a second damage of one of them
    // ends the step: the server's file itself is bad), and why the last refetch failed.
    bool inAssetStep_ = false;
    std::vector<std::string> damaged_;
    std::unique_ptr<DownloadWindow> refetchWindow_;
    std::vector<std::string> fetchedAgain_;
    std::optional<std::string> refetchError_;
};

}  // namespace Game
