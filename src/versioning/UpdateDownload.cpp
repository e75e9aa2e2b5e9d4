#include "versioning/UpdateDownload.h"

#include <algorithm>
#include <utility>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Component.h"
#include "platform/engine/Files.h"
#include "platform/http/ArrivedBody.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadedFile.h"
#include "versioning/ListFetch.h"
#include "versioning/UpdateCost.h"
#include "versioning/VersioningContext.h"

namespace Game {

UpdateDownload::UpdateDownload(StepContext& context, ListFetch& lists, Table& downloaded)
    : context_(context),
      lists_(lists),
      downloaded_(downloaded),
      retry_(context.Versioning()),
      concurrency_(context.Versioning().download.concurrency) {}

UpdateDownload::~UpdateDownload() {
    Cancel();  // before the flusher they store into
}

void UpdateDownload::Cancel() {
    refetchWindow_.reset();
    window_.reset();
}

void UpdateDownload::SetConcurrency(int files) {
    concurrency_ = std::max(1, files);
}

void UpdateDownload::Reset() {
    retry_.Reset();
    refetchWindow_.reset();
    damaged_.clear();
    fetchedAgain_.clear();
    refetchError_.reset();
}

DownloadWindow::Bytes UpdateDownload::bytes() const {
    DownloadWindow::Bytes b = window_ ? window_->bytes() : DownloadWindow::Bytes{};
    if (updateBytes_) b.known = std::max(b.known, static_cast<int64_t>(*updateBytes_));
    return b;
}

void UpdateDownload::Start(const std::vector<ResItem>& files,
                           const std::vector<std::string>& recorded, size_t index, Events events) {
    files_ = &files;
    recorded_ = &recorded;
    events_ = std::move(events);
    const size_t n = files.size();
    // A resumed download may find nothing left to fetch: that is its end.
    context_.SetBar(n > 0 ? static_cast<float>(index) * 0.2f / static_cast<float>(n) + 0.4f : 0.6f);
    // Known from the sizes beside the list: the true total from the start, and an update
    // the persistent folder cannot hold stops before its first byte.
    if (!lists_.WhenSizesIn([this, &files, &recorded, index, events = events_] {
            Start(files, recorded, index, events);
        }))
        return;
    updateBytes_.reset();
    const std::optional<ListSizes> sizes = lists_.SizesToUse();
    if (sizes) updateBytes_ = UpdateBytes(*sizes, lists_.serverVersion(), files, index);
    if (updateBytes_) {
        if (auto problem =
                RoomProblem(*updateBytes_, plat::engine::FreeBytes(DownloadConfig::downLoadPath()),
                            GameDefine::StorageReserveBytes())) {
            const std::string cause = *problem + " in " + DownloadConfig::downLoadPath();
            updateBytes_.reset();
            context_.Fail(StepFailure::Of(Step::Download, FailureKind::LocalStorage, cause,
                                          "DownLoadFiles: " + cause));
            return;
        }
    }
    std::vector<DownloadWindow::Entry> entries;
    entries.reserve(files.size());
    for (const ResItem& e : files)
        entries.push_back({*e.res_path, e.res_url.value_or(""),
                           DownloadConfig::StoredPath(*e.res_path), *e.res_md5});
    // The listed sizes tell which partials a killed run left whole.
    if (sizes && lists_.serverVersion() && sizes->version == *lists_.serverVersion())
        for (DownloadWindow::Entry& e : entries)
            if (auto it = sizes->bytes.find(e.name);
                it != sizes->bytes.end() && it->second <= INT64_MAX)
                e.size = static_cast<int64_t>(it->second);
    // The window's requests run on the host; should it be destroyed under them (a scene
    // change, a script), the step is reported as lost once, like every task here.
    std::shared_ptr<StepWatch> watch = context_.Watch(Step::Download, "the download");
    DownloadWindow::Callbacks callbacks;
    callbacks.sending = Guard(context_, [this](size_t i) {
        Debug::Log("Begin download update files " + (*files_)[i].res_url.value_or(""));
    });
    callbacks.store = [this](const DownloadWindow::Entry& e, plat::http::ArrivedBody& body) {
        return StoreVerified(e, body);
    };
    callbacks.stored = Guard(context_, [this](size_t i) {
        retry_.OnSuccess();
        if (events_.stored) events_.stored(i);
    });
    std::weak_ptr<StepWatch> track = watch;
    callbacks.stopped =
        Guard(context_, [this, track](size_t i, const DownloadWindow::StopCause& cause) {
            if (auto w = track.lock()) w->done = true;
            const ResItem& e = (*files_)[i];
            context_.Fail({Step::Download, WindowStopCause(e.res_url.value_or(*e.res_path), cause),
                           cause.line});
        });
    callbacks.finished = Guard(context_, [this, track] {
        if (auto w = track.lock()) w->done = true;
        FinishDownload();
    });
    callbacks.keepAlive = watch;
    windowStart_ = index;
    flushWaitsAtStart_ = flusher_.waits();
    window_ = std::make_unique<DownloadWindow>(context_.Versioning(), context_.Host(), std::move(entries), index,
                                               concurrency_, retry_, std::move(callbacks));
    window_->Start();
}

DownloadWindow::StoreResult UpdateDownload::StoreVerified(const DownloadWindow::Entry& e,
                                                          plat::http::ArrivedBody& body) {
    Debug::Log(e.url);
    std::string digest = body.md5Hex().value_or("");
    if (digest != e.md5) {
        Debug::Log("Download md5 mismatch " + e.name + " got:" + digest + " res:" + e.md5);
        return {DownloadWindow::Commit::Refused, {}};
    }
    Debug::Log(e.target);
    // One rename of the whole body over the target; flushed in the background, and all
    // of it is durable before the downloaded list names it.
    std::string error;
    if (!body.Commit(&error, plat::engine::Durability::Deferred))
        return {DownloadWindow::Commit::Stop, error};
    flusher_.Add(e.target);
    return {DownloadWindow::Commit::Stored, {}};
}

void UpdateDownload::FinishDownload() {
    // Each file was flushed in the background as it was stored (a process crash still
    // leaves the old or the new file: the rename is atomic). The list is what makes a
    // copy trusted without a digest, so every file it names is durable before it is
    // written: the files this window stored were handed to the flusher as they were
    // stored, so they are only looked at again (each must still be there), unless a wait
    // of another step since may have taken a failure of theirs; the files stored before
    // the window go through the flusher once more (what is flushed already costs an open
    // and a no-op flush), with the copies the comparison newly recorded (stored by a run
    // that may have been cut short; files an earlier, stopped call stored are among them). A power loss before this point may leave a copy empty or
    // stale, but no list vouches for it and the next check digests it and fetches it
    // again. Copies the old list already vouched for are not touched again. The wait
    // spans frames when it must, so the engine keeps its frames.
    for (const std::string& copy : *recorded_) flusher_.Add(copy);
    const bool handedOver = flusher_.waits() == flushWaitsAtStart_;
    for (size_t i = 0; i < files_->size(); ++i) {
        std::string path = DownloadConfig::StoredPath(*(*files_)[i].res_path);
        if (handedOver && i >= windowStart_)
            flusher_.Confirm(std::move(path));
        else
            flusher_.Add(std::move(path));
    }
    if (flusher_.WaitFor(context_.FrameWaitBudget()))
        WriteListWhenFlushed();  // runs to its end within this frame
    else
        context_.Host().StartCoroutine(WriteListWhenFlushed());
}

plat::engine::FrameTask UpdateDownload::WriteListWhenFlushed() {
    auto watch = context_.Watch(Step::Download, "the flush before the downloaded list");
    const auto live = context_.Live();
    while (!flusher_.WaitFor(context_.FrameWaitBudget())) co_await plat::engine::NextFrame{};
    watch->done = true;
    if (!live()) co_return;
    std::string error;
    if (!flusher_.Wait(&error)) {
        context_.Fail(StepFailure::Of(Step::Download, FailureKind::LocalStorage, error,
                                      DownloadedFile::StoreFailureLine(error)));
        co_return;
    }
    for (const ResItem& e : *files_) downloaded_.Set(*e.res_path, *e.res_md5);
    lists_.KeepOnlyTheRelease();
    if (!lists_.WriteDownloadedList(lists_.serverVersion().value_or(""), &error)) {
        context_.Fail(StepFailure::Of(Step::Download, FailureKind::LocalStorage, error,
                                      DownloadedFile::StoreFailureLine(error)));
        co_return;
    }
    if (events_.listed) events_.listed();
}

DamagedCopy UpdateDownload::ReportDamaged(const std::string& path, const std::string& why) {
    const std::string* recorded = downloaded_.Find(path);
    if (!recorded) return DamagedCopy::NotListed;
    if (std::find(damaged_.begin(), damaged_.end(), path) != damaged_.end())
        return DamagedCopy::FetchedAgain;  // met again before its fetch: nothing new
    const std::string copy = DownloadConfig::StoredPath(path);
    auto removeCopy = [&] {
        std::string error;
        if (!plat::engine::RemoveFile(copy, &error))
            Debug::LogError("Delete damaged copy error: " + copy + " " + error);
    };
    // What the copy must be: the signed server list's digest when it vouches for this
    // release (the downloaded list is only this device's record), else the record's.
    const std::string* expected =
        lists_.ServesSignedRelease() ? lists_.SignedDigestOf(path) : recorded;
    const std::string* packaged = lists_.packageTable().Find(path);
    if (packaged && expected && *packaged == *expected) {
        Debug::LogError("Downloaded copy " + path + " is damaged (" + why +
                        "); it is removed and the package's copy of the same file serves");
        downloaded_.Remove(path);
        // The list first: a copy it no longer names is never trusted, whatever happens next.
        std::string error;
        if (lists_.listVersion() && !lists_.WriteDownloadedList(*lists_.listVersion(), &error))
            Debug::LogError(DownloadedFile::StoreFailureLine(error));
        removeCopy();
        return DamagedCopy::PackageServes;
    }
    // The package's copy is of another release: it never stands in for this one.
    const bool again =
        std::find(fetchedAgain_.begin(), fetchedAgain_.end(), path) != fetchedAgain_.end();
    removeCopy();
    if (again) {
        // Fetched once already and damaged again: the server's file itself is bad.
        refetchError_ = "Downloaded copy " + path +
                        " is damaged again after it was fetched again (" + why + ")";
        // The asset step reports it when it ends; at any other time nothing waits.
        context_.Fail({Step::None, LaunchFailure{FailureKind::ServerContent, *refetchError_},
                       inAssetStep_ ? "" : *refetchError_, StepFailure::Halt::None});
        return DamagedCopy::FetchedAgain;
    }
    Debug::LogError("Downloaded copy " + path + " is damaged (" + why +
                    "); it is removed and fetched again");
    damaged_.push_back(path);
    if (!inAssetStep_) StartRefetch();  // the asset step starts it once its load has run
    return DamagedCopy::FetchedAgain;
}

bool UpdateDownload::FetchingAgain() const {
    return !damaged_.empty() || (refetchWindow_ != nullptr && context_.HostLive());
}

void UpdateDownload::BeginAssetStep() {
    fetchedAgain_.clear();
    refetchError_.reset();
}

void UpdateDownload::StartRefetch() {
    if (refetchWindow_ && !context_.HostLive()) refetchWindow_.reset();  // its host is gone
    if (refetchWindow_ || damaged_.empty()) return;
    std::vector<std::string> paths = std::exchange(damaged_, {});
    std::vector<DownloadWindow::Entry> entries;
    const std::vector<ResItem>& listFile = lists_.listFile();
    for (const std::string& path : paths) {
        const std::string* recorded = downloaded_.Find(path);
        auto listed = std::find_if(listFile.begin(), listFile.end(),
                                   [&](const ResItem& e) { return *e.res_path == path; });
        // The signed server list of this release overrules this device's own record.
        if (recorded && listed != listFile.end() && *listed->res_md5 != *recorded &&
            lists_.ServesSignedRelease()) {
            downloaded_.Set(path, *listed->res_md5);
            recorded = downloaded_.Find(path);
        }
        if (!recorded || listed == listFile.end() || *listed->res_md5 != *recorded) {
            // Only the recorded file keeps the release whole; another one is not fetched.
            std::string why =
                "Downloaded copy " + path + " cannot be fetched again: the server list ";
            why += listed == listFile.end()
                       ? "does not name it"
                       : "names another version of it (" + *listed->res_md5 + ")";
            why += recorded ? ", the downloaded list records " + *recorded : "";
            RefetchEnded(std::move(paths),
                         StepFailure::Of(Step::None, FailureKind::ServerContent, why, why));
            return;
        }
        entries.push_back(
            {path, listed->res_url.value_or(""), DownloadConfig::StoredPath(path), *recorded});
    }
    DownloadWindow::Callbacks callbacks;
    callbacks.sending = Guard(context_, [entries](size_t i) {
        Debug::Log("Begin download damaged copy again " + entries[i].url);
    });
    callbacks.store = [this](const DownloadWindow::Entry& e, plat::http::ArrivedBody& body) {
        return StoreVerified(e, body);
    };
    callbacks.stopped =
        Guard(context_, [this, paths, entries](size_t i, const DownloadWindow::StopCause& cause) {
            RefetchEnded(
                paths, StepFailure{Step::None, WindowStopCause(entries[i].url, cause), cause.line});
        });
    callbacks.finished = Guard(context_, [this, paths] {
        plat::engine::FrameTask task = FlushRefetched(paths);
        if (!task.Done()) context_.Host().StartCoroutine(std::move(task));
    });
    refetchWindow_ = std::make_unique<DownloadWindow>(context_.Versioning(), context_.Host(), std::move(entries), 0,
                                                      concurrency_, retry_, std::move(callbacks));
    refetchWindow_->Start();
}

plat::engine::FrameTask UpdateDownload::FlushRefetched(std::vector<std::string> paths) {
    // The list already vouches for these files: they are durable before anything reads them.
    while (!flusher_.WaitFor(context_.FrameWaitBudget())) co_await plat::engine::NextFrame{};
    std::string error;
    if (!flusher_.Wait(&error)) {
        RefetchEnded(std::move(paths), StepFailure::Of(Step::None, FailureKind::LocalStorage, error,
                                                       DownloadedFile::StoreFailureLine(error)));
        co_return;
    }
    RefetchEnded(std::move(paths), std::nullopt);
}

void UpdateDownload::RefetchEnded(std::vector<std::string> paths,
                                  std::optional<StepFailure> failure) {
    // The window's state outlives it while one of its callbacks runs (this may be one).
    refetchWindow_.reset();
    if (failure) {
        refetchError_ = failure->line;
        damaged_.clear();
        // Nothing waits on it now: the asset step, when it runs, reports the line itself.
        if (inAssetStep_) failure->line.clear();
        failure->halt = StepFailure::Halt::None;
        context_.Fail(std::move(*failure));
        return;
    }
    for (const std::string& path : paths) {
        Debug::Log("Downloaded copy " + path + " is fetched again");
        fetchedAgain_.push_back(path);
    }
    StartRefetch();  // what was met meanwhile
}

}  // namespace Game
