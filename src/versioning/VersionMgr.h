// The version manager: decides at every launch which content files must be
// fetched (the check), fetches and stores them (the download), and completes the
// bookkeeping and loads the hot-update code (the asset step).
//
// It is the facade over one unit per step, each with its own contract:
//  - VersionQuery: the signed POST "/u3dupdate", its one retry after a clock refusal,
//    the answer's signature and the download base it names;
//  - ListFetch: the server list (kept copy and validator), its signature, the sizes
//    beside it, the package list, the downloaded list and the version floor;
//  - CopyCheck: the digests of the stored copies and the comparison (the decision
//    itself is CopyComparison's), and the record of what it found good;
//  - UpdateDownload: the files to fetch through a DownloadWindow (several in flight at
//    once, SetConcurrency; each streamed into a partial file beside its target and
//    stored when its digest matches the server list, in list order), the flush, the
//    downloaded list's rewrite, and the fetch again of damaged copies;
//  - ObsoleteCopies: the removal of copies no list names any more.
// A unit hands a failure on as one StepFailure; Fail() alone logs its line, records
// its cause (LaunchFailures) and shows the panel.
//
// Threads: the manager's state, its tables and its callbacks belong to the engine's
// main thread: frame tasks hosted by the manager's own scene object "DownloadMgr",
// or callbacks of web requests and of the download windows, which run there. Work
// that only touches files runs off that thread: the walk for what interrupted runs
// left, the digests of stored copies (the hashing pool), the bodies written by the
// HTTP transport's worker, the verified store of each arrived file (the window's
// store thread), the flushes (the file flusher), and the removal of copies no list
// names any more. Their outcomes are taken on the main thread by frame tasks or by
// the window's once-a-frame outcome task.
// Callbacks: each runs at most once per start of its operation, on the main
// thread; an empty one is skipped. A failure that the user can fix (no network,
// a broken server list, a full disk) shows the loading screen's network-error
// panel with one error line and invokes no callback; Resume() (the panel's retry,
// through GameEntry::RepeatCheck) runs the failed step again.
// Ownership: the launch controller creates the manager and keeps it for the
// life of the process (the bundle loaders and the hot-update code consult it
// after the launcher is gone); `instance` names the most recently created one
// until it is destroyed. Its host object "DownloadMgr" belongs to the scene that
// was active when it was made: after a scene change (or a script that removed
// it) the next request makes a new one. A step that was in flight when its host
// went ends with one error line and waits for Resume(), like a stopped step.
// Destroying the manager ends its windows (a store in progress first), its frame
// tasks and a removal in progress, and removes its scene object.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine/Component.h"
#include "versioning/KeptServerList.h"
#include "versioning/LaunchFailure.h"
#include "platform/engine/FrameTask.h"
#include "platform/engine/HashPool.h"
#include "platform/engine/OrderedMap.h"
#include "versioning/ResItem.h"
#include "versioning/UpdateCost.h"
#include "platform/engine/FileFlusher.h"
#include "versioning/CopyCheck.h"
#include "versioning/DownloadWindow.h"
#include "versioning/DownloadedFile.h"
#include "versioning/ListFetch.h"
#include "versioning/ObsoleteCopies.h"
#include "versioning/RetryPolicy.h"
#include "versioning/StepFailure.h"
#include "versioning/UpdateDownload.h"
#include "versioning/VersionQuery.h"

namespace plat::engine {
class GameObject;
}
namespace plat::http {
class WebRequest;
}

namespace Game {

class DownloadMgr;
struct VersioningContext;

class VersionMgr {
public:
    // The step that stopped with the network-error panel and waits for Resume().
    using Step = Game::Step;
    using TextCallback = std::function<void(const std::optional<std::string>&)>;
    using Table = plat::engine::OrderedMap<std::string, std::string>;

    // On the process's versioning part.
    VersionMgr();
    // On `versioning`, which outlives the manager: its download, retry and frame budget
    // settings and its two hooks are the ones this manager uses.
    explicit VersionMgr(VersioningContext& versioning);
    ~VersionMgr();
    VersionMgr(const VersionMgr&) = delete;
    VersionMgr& operator=(const VersionMgr&) = delete;

    // The most recently created manager (null once it is destroyed).
    static inline VersionMgr* instance = nullptr;

    // Called by the asset step to load the hot-update code and its metadata.
    // The hot-update loader sits above this folder: the launch controller
    // installs Kavri::Hot::HotDllMgr::InitAot on its first frame unless a host
    // or a test installed another (an empty hook loads nothing).
    static std::function<void()>& InitAotHook();

    // False while a check runs; true once DownLoadFiles has stored every file
    // to fetch (or found none).
    bool isDone = false;
    // Every file of the server list with its digest (filled by the asset step).
    Table dicDownLoadPath;
    // Paths served from the persistent directory, with their digests.
    Table dicDownLoadLocalPath;
    // Entries of the package list.
    Table dicPackagePath;
    // Index in the list of files to fetch of the one in flight or next.
    int32_t _downloadIndex = 0;

    // Starts the check: isDone false, stores the callback (true: files must be
    // downloaded) and runs the check. With GameDefine::isVersion false the
    // callback receives false at once and nothing is sent.
    void StartCheckVersion(std::function<void(bool)> versionCheckEvent);
    // True when `path` (exact, case-sensitive) is served from the persistent directory.
    bool CheckFileIsInVersionFile(const std::string& path) const;
    // True when the server, package or downloaded list of the check names `path`
    // (exact): a file of the update, which the on-demand build must not also name.
    // Complete once the asset step has recorded the server list.
    bool NamesPath(const std::string& path) const;
    // The signed URL of the version query.
    std::string GetVersionUrl() const;
    // Frame task of the signed query (POST with an empty form); the caller starts it.
    // Hands on the answer (or its deciphered "data" member for "ecp" 1).
    plat::engine::FrameTask SendGet(std::string url, TextCallback callBack, bool isHead);
    // Frame task of a plain text fetch (GET); the caller starts it.
    plat::engine::FrameTask SendGetRes(std::string url, TextCallback callBack, bool isHead);

    // Fetches every file that the check found (concurrency() at once, stored in list
    // order), then rewrites the downloaded list and invokes downLoadProgress(1.0) and downLoadEvent.
    // Nothing to fetch: isDone true and downLoadEvent at once.
    // Continues from _downloadIndex.
    void DownLoadFiles(std::function<void(float)> downLoadProgress,
                       std::function<void()> downLoadEvent);
    // The asset step on the host object: records every server-list file in
    // dicDownLoadPath, loads the hot-update code, and invokes loadEnd one frame later.
    void LoadAllAsset(std::function<void()> loadEnd);
    // The asset step as a frame task. Like every frame task it runs at once up to
    // its one-frame wait (the table and the code loading); host it with
    // StartCoroutine so that it can end.
    plat::engine::FrameTask LoadAllAsset();

    // Runs the step that stopped with the network-error panel again, once:
    //  - the version query: the check again from its start;
    //  - a list: the lists and the decision from a new signed query;
    //  - the download or the asset step: a new check from the signed query (the
    //    release may have changed or been removed meanwhile; copies already stored
    //    are found by their digests and not fetched again), then the launch's own
    //    road (its check callback); an asset step whose code did load only ends.
    // Returns false (and changes nothing) when no step waits.
    bool Resume();
    // True while a stopped step waits for Resume().
    bool HasStoppedStep() const { return stopped_ != Step::None; }
    Step stoppedStep() const { return stopped_; }

    // A downloaded copy that turned out damaged where it was used (it cannot be
    // opened, or its bytes do not have the digest the downloaded list records). The copy
    // is removed and one error line names it; then:
    //  - PackageServes: the package holds the very file the list records: the path
    //    leaves dicDownLoadLocalPath and the downloaded list (rewritten atomically) and
    //    the package copy serves;
    //  - FetchedAgain: the list records a newer file than the package's, which must not
    //    serve it (its release is another). The path stays listed and the file is fetched
    //    again from the server list of the check, verified against the recorded digest
    //    and stored like an update file. During the asset step the step waits for it and
    //    loads again (a fetch that fails stops it with the network-error panel, whose
    //    retry runs a new check and fetches it); at any other time it is fetched at
    //    once and the request that met the damage gets nothing;
    //  - NotListed: the downloaded list does not name `path`; nothing changes.
    // True when the server list of this check held its signature (the build has a list
    // key) and is the release the persistent directory serves: what is loaded from there
    // (the hot-update modules, the manifest) is then checked against it too, not only
    // against the downloaded list, which is this device's own record.
    bool ServesSignedRelease() const;
    // That list's digest for `path`; null when it does not name the path.
    const std::string* SignedDigestOf(const std::string& path) const {
        return lists_.SignedDigestOf(path);
    }
    // Why the downloaded copy `path` whose bytes have the MD5 `md5` (lowercase hex) must
    // not be used by what ServesSignedRelease() protects; nullopt when it may.
    std::optional<std::string> SignedListRefuses(const std::string& path,
                                                 const std::string& md5) const;
    using DamagedCopy = Game::DamagedCopy;
    DamagedCopy ReportDamagedCopy(const std::string& path, const std::string& why);
    // True while damaged copies wait to be fetched again or are being fetched.
    // (A fetch whose host object went with a scene ended with it.)
    bool FetchingAgain() const;

    // Whether the on-demand list (read in this process) names `path`: its copies are never
    // removed as obsolete. The on-demand downloader sits above this folder and installs
    // it; empty: no on-demand list is known.
    static std::function<bool(const std::string& path)>& OnDemandListHook();

    // Spacing and bound of repeated download attempts of one file. Set before
    // DownLoadFiles; the default follows RetryPolicy::DefaultSettings().
    void SetRetryPolicy(RetryPolicy policy) { download_.SetRetryPolicy(std::move(policy)); }
    // How long the main thread may wait in one frame for work off it (the flush of the
    // stored files before the list is written) before it lets the frame end and waits on
    // in the next (seconds; the process part's, which managers made without a part of
    // their own use).
    static double& FrameWaitBudget();
    // Files in flight at once during the download (1: one after another). Set before
    // DownLoadFiles; the default follows DownloadWindow::DefaultSettings().
    void SetConcurrency(int files) { download_.SetConcurrency(files); }
    int concurrency() const { return download_.concurrency(); }
    // Body bytes of the download so far, for a progress line (see DownloadWindow::bytes).
    DownloadWindow::Bytes downloadBytes() const;

    // Read access for the hot-update code and diagnostics.
    const std::vector<ResItem>& listFile() const { return lists_.listFile(); }
    const std::vector<ResItem>& listNeedUpdate() const { return copies_.toFetch(); }
    const std::optional<std::string>& packageResVersion() const { return lists_.packageVersion(); }
    const std::optional<std::string>& downLocalResVersion() const { return lists_.downloadedVersion(); }
    const std::optional<std::string>& downCdnResVersion() const { return lists_.serverVersion(); }
    // The host of the manager's frame tasks while it lives (null once its scene
    // object is gone, until the next request makes a new one).
    DownloadMgr* downloadMgr() const;

private:
    // Ends when a frame task of this manager ends; reports a task that its host's
    // destruction ended before it completed.
    struct InFlight;
    // The step units' view of this manager (StepContext).
    struct Context;

    // The check: the signed query (VersionQuery), then the lists (ListFetch), then the
    // decision from their versions (DecideVersions) and the comparison (CopyCheck).
    void RunCheck();
    void ResetDownloadState();
    void QueryVersion();
    void FetchServerList();
    void GetResEnd();
    // Removes the partial downloads no list will resume: of another digest than the
    // server list's for their path, or of a path only the package or downloaded list
    // still names. Others stay (a path no update list knows may be the on-demand
    // downloader's).
    void SweepPartials(std::vector<DownloadedFile::Partial> partials);
    // Waits for the walk (when one runs), removes the temporaries it found and sweeps the
    // partials.
    void TakeLeftovers();
    // The end of the check once the comparison (CopyCheck), if any, ran.
    void EndCheck(bool compared, bool compareAll);

    // The download (UpdateDownload) from `index` on; each stored file moves
    // _downloadIndex and the bar, the written list ends it.
    void DownloadUpdateFiles(int32_t index);
    // The end of the download: isDone, progress 1.0, downLoadEvent.
    void Finish();
    // Once a new downloaded list is written and durable (or the list was deleted for the
    // package): the copies no list names any more leave, off the main thread (ObsoleteCopies).
    void RemoveObsoleteCopies();
    // Stops a removal that runs (between two files) and waits for it.
    void EndRemoval();

    // The one place a failure of a step is reported: records its cause, logs its line,
    // then (as its halt says) lets the step wait for Resume() behind the network-error panel.
    void Fail(const StepFailure& failure);
    void SetBar(float value) const;
    void ShowError() const;
    // The live host component; makes a new "DownloadMgr" object when it is gone.
    DownloadMgr& Host();
    void HostLost(Step step, const std::string& what);
    // Wraps a callback that a frame task or the runner keeps: it does nothing once
    // this manager is gone, or when it belongs to an earlier check.
    template <typename F>
    auto Guarded(F f);

    plat::engine::ComponentRef<DownloadMgr> m_DownloadMgr;
    std::weak_ptr<plat::engine::GameObject> hostObject_;
    std::function<void(bool)> checkVersionEvent;
    std::function<void()> downLoadEvent;
    std::function<void(float)> downLoadProgress;
    std::function<void()> loadEnd;
    Step stopped_ = Step::None;
    // What interrupted runs left in the persistent directory is looked for once, from
    // the first check on, off the main thread (a walk of every stored copy); the check
    // takes the result once the lists are read, before anything is compared or fetched.
    bool swept_ = false;
    std::future<DownloadedFile::Leftovers> leftovers_;
    // Resume() of a stopped download runs a new check that goes on with the download.
    bool resumeDownload_ = false;
    // The asset step loaded the hot-update code (a resumed asset step only ends).
    bool codeLoaded_ = false;
    // Counts checks: a callback of an earlier one is ignored.
    uint64_t run_ = 0;
    VersioningContext& versioning_;
    std::shared_ptr<VersionMgr*> alive_;
    // The step units (after everything they refer to).
    std::unique_ptr<Context> context_;
    VersionQuery query_;
    ListFetch lists_;
    UpdateDownload download_;
    CopyCheck copies_;
    ObsoleteCopies obsolete_;
};

}  // namespace Game
