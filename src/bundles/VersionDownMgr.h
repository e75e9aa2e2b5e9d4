// The on-demand downloader: makes single content files of the on-demand build
// present and current in the persistent directory when they are first needed.
//
// It holds the on-demand list ("Level.txt" on the content server, fetched by
// InitDownLoad). TryGetRes answers at once when a name is not on the list or
// its stored copy has the listed MD5; otherwise it downloads the file, checks
// the bytes against the listed MD5, stores them and then answers.
//
// Downloads run on the update's download engine (DownloadWindow, as they arrive):
// its lanes, its retry policy per file and its verified store. A body lands in a
// file beside its copy, is digested and flushed to disk on the transport's threads,
// then checked and renamed into place on the engine's store thread (a crash keeps
// the old copy or the new one; the folder's entry is flushed on a thread of its own),
// and the next transfer starts the moment one ends; the main thread only takes the
// outcomes and answers. No flush, digest or rename of a download waits on it.
//
// Up to K downloads are carried at once (K: SetConcurrency, by default the update
// download's setting DownloadWindow::DefaultSettings().concurrency; with K = 1 one
// file after another) and, with K above 1, up to SetLookahead more are handed to the
// engine behind them (by default all of them: the engine starts the next transfer the
// moment one ends). A request beyond those waits in a queue; queued requests are
// handed over in the order they were asked. A request for a file whose download is
// under way waits for that download to end (it is never fetched twice at once); then
// it runs as if it had been queued behind it: TryGetRes looks at the stored copy
// again (and is answered from it), DownLoad fetches again. Every copy is checked
// again right before its download is handed to the engine, so a file fetched
// meanwhile is not fetched twice.
// A failed attempt (no answer, an error status, or bytes whose MD5 differs from
// the list) is retried after a growing pause, each request with a RetryPolicy
// of its own (as the update download); a final refusal (4xx) or the bound: one
// error line and the request ends without its callback. A file that cannot be
// written ends its request the same way. Requests do not wait for one another:
// each is answered in the frame its outcome reaches the main thread (the first
// frame after its copy was stored).
//
// Every request ends exactly once: with its callback, or with one error line
// naming it (given up, not written, its name dropped from a newer list before
// it started, its host destroyed while it ran, or the downloader destroyed).
// A callback that throws is logged as an error naming its request; the queue
// goes on.
//
// Lifetime: the downloader lives for the process; it does not depend on the
// object that made it. Its frame tasks (the engine's outcomes and retry waits, the
// list fetch) run on a host component (DownloadMgr) on the scene object
// "DownloadMgr2", which belongs to the scene that was active when it was made and
// goes with that scene (or with a script that destroys it or just its component).
// The next request then makes a new host in the active scene. Each download handed
// to the engine, and a list fetch, that was running on a host that died ends with
// one error line; the queue goes on at the next frame.
//
// Callbacks run on the main thread: at once inside the call, or in the frame in
// which the download's outcome arrives; each at most once, and TryGetRes's only
// ever with true. `instance` names the downloader made last, until it is
// destroyed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/Component.h"
#include "platform/engine/FileFlusher.h"
#include "platform/engine/FrameTask.h"
#include "platform/engine/OrderedMap.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadWindow.h"
#include "versioning/ResItem.h"
#include "versioning/RetryPolicy.h"

namespace plat::engine {
class GameObject;
}
namespace plat::http {
class ArrivedBody;
}

namespace AssetBundleFramework {

class VersionDownMgr {
public:
    // On the process's versioning part.
    VersionDownMgr();
    // On `versioning`, which outlives it: its download and retry settings, and the
    // on-demand list hook this downloader installs there.
    explicit VersionDownMgr(Game::VersioningContext& versioning);
    ~VersionDownMgr();
    VersionDownMgr(const VersionDownMgr&) = delete;
    VersionDownMgr& operator=(const VersionDownMgr&) = delete;

    static inline VersionDownMgr* instance = nullptr;
    // File name of the on-demand list on the content server.
    static constexpr const char* versionConfig = "Level.txt";
    // Name of the host's scene object.
    static constexpr const char* kHostName = "DownloadMgr2";

    // The content server's download base (GameDefine::ResURL).
    const std::string& PathResPath() const;

    // Fetches the on-demand list from PathResPath() + "Level.txt" and makes it
    // the list (a later successful fetch replaces it). `initDownEnd`, when
    // given, is told afterwards whether the list was read without a fault. A
    // call while a fetch runs joins that fetch: every caller is told when it ends.
    // An entry whose path the update's lists name (VersionMgr::NamesPath) is left
    // out with one error line naming it: such a file is the update's, served by
    // its copy; the rest of the list is whole, so this is no fault of the list.
    void InitDownLoad(std::function<void(bool)> initDownEnd = {});

    // `complate(true)` once `resPath` (a res_path of the list) is present and
    // current: at once when it is not on the list or its copy matches, else after
    // its download. `complate` is required.
    void TryGetRes(const std::string& resPath, std::function<void(bool)> complate);

    // Downloads the listed file `resPath` and writes it, then calls `complate`
    // (may be empty). Queued while K downloads, or one of the same file, are in
    // flight. Throws
    // std::out_of_range for a name that is not on the list.
    void DownLoad(const std::string& resPath, std::function<void()> complate);

    // Spacing and bound of repeated attempts of one file (default: the
    // process-wide RetryPolicy settings).
    // Requests that start later take a copy of it.
    void SetRetryPolicy(Game::RetryPolicy policy);
    // Downloads in flight at once (at least 1); downloads already running go on.
    void SetConcurrency(int files);
    int concurrency() const { return concurrency_; }
    // Downloads handed to the download engine beyond the K in flight (with K above 1),
    // each started there the moment one ends, without waiting for a frame; below 0 (the
    // default) there is no bound: every request is handed over when it is asked (after
    // the look at its copy) unless its file is under way. With 0 only K are handed over
    // and the rest wait in this downloader's queue for a frame that has room.
    void SetLookahead(int files);

    // Diagnostics and tests.
    const plat::engine::OrderedMap<std::string, Game::ResItem>& list() const { return dicFile; }
    bool busy() const { return !active_.empty(); }
    // Downloads handed to the engine and not answered yet (carried or behind them).
    size_t inFlight() const { return active_.size(); }
    // Requests waiting for a place in the engine or for the download of their file.
    size_t queued() const { return queue_.size(); }
    // The live host component, or nullptr while none is (a new one is made at
    // the next request).
    Game::DownloadMgr* downloadMgr() const;

private:
    struct Job {
        std::string resPath;
        std::function<void()> complate;
        bool recheck;  // a TryGetRes: look at the stored copy again before downloading
    };
    // A download handed to the window (by its entry number there).
    struct Active {
        std::string resPath;
        std::string url;
        std::function<void()> complate;
        int attempts = 0;  // requests sent for it
    };

    Game::DownloadMgr* Host();
    plat::engine::FrameTask SendGetRes(std::string url,
                                       std::function<void(const std::string&)> callBack);
    void InitLevelConfig(const std::string& info);
    void EndListFetch(bool ok);
    void OnListFetchLost();
    void Pump();
    bool IsCurrent(const std::string& resPath) const;
    bool Downloading(const std::string& resPath) const;
    // Downloads handed to the window at once.
    size_t Capacity() const;
    // The window on the live host (made when none is, or when the host or the
    // concurrency changed while it carried nothing).
    Game::DownloadWindow& Window();
    void DropWindow();
    void Start(Job job);
    // The window's callbacks: a request sent, an arrival to check and store (any
    // thread), an entry stored, an entry given up.
    void Sending(size_t i);
    Game::DownloadWindow::StoreResult Store(const Game::DownloadWindow::Entry& e,
                                            plat::http::ArrivedBody& body);
    void Stored(size_t i);
    void Stopped(size_t i, const Game::DownloadWindow::StopCause& cause);
    // The window's tasks ended with their host.
    void OnWindowLost(uint64_t generation);
    // The last digest refusal noted for `resPath` ("" when none), forgotten.
    std::string TakeRefusal(const std::string& resPath);
    // The folder entry of a copy just renamed into place, flushed on the flusher's thread
    // (once per folder while flushes are pending).
    void FlushEntryOf(const std::string& stored);
    void PumpAtNextFrame();
    // Runs a caller's callback; one that throws is logged naming `what`.
    static void RunCallback(const std::string& what, const std::function<void()>& fn);

    Game::VersioningContext& versioning_;
    plat::engine::OrderedMap<std::string, Game::ResItem> dicFile;
    plat::engine::ComponentRef<Game::DownloadMgr> m_DownloadMgr;
    std::weak_ptr<plat::engine::GameObject> hostObject_;
    // Callers waiting for the list fetch in flight (empty when none runs).
    std::vector<std::function<void(bool)>> initDownEnd;
    bool fetching_ = false;
    bool listOk_ = true;
    // The downloads handed to the window, by their entry number there.
    std::map<size_t, Active> active_;
    std::unique_ptr<Game::DownloadWindow> window_;
    std::weak_ptr<void> windowWatch_;
    const Game::DownloadMgr* windowHost_ = nullptr;
    int windowConcurrency_ = 0;
    uint64_t windowGeneration_ = 0;
    size_t added_ = 0;  // entries added to the window
    // Digest refusals noted by Store (on the window's thread) for the line that may follow.
    std::mutex refusalsMutex_;
    std::map<std::string, std::string> refusals_;
    int concurrency_;
    int lookahead_;
    bool pumping_ = false;
    bool pumpScheduled_ = false;
    std::deque<Job> queue_;
    Game::RetryPolicy retry_;
    // Folders of stored copies whose entries (the renames) are flushed off the main thread.
    plat::engine::FileFlusher flusher_{1};
    std::set<std::string> flushedDirs_;
    // Lets callbacks that outlive this object see that it is gone.
    std::shared_ptr<VersionDownMgr*> alive_;
};

}  // namespace AssetBundleFramework
