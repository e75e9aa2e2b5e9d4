// The on-demand downloader: makes single content files of the on-demand build
// present and current in the persistent directory when they are first needed.
//
// It holds the on-demand list ("Level.txt" on the content server, fetched by
// InitDownLoad). TryGetRes answers at once when a name is not on the list or
// its stored copy has the listed MD5; otherwise it downloads the file, checks
// the bytes against the listed MD5, stores them and then answers. The bytes land
// in a file beside the copy, flushed to disk on the transport's threads before the
// answer reaches the main thread, which only renames it into place (a crash keeps
// the old copy or the new one); the folder's entry is flushed on a thread of its
// own. No flush or digest waits on the main thread for a download.
//
// Up to K downloads run at once (K: SetConcurrency, by default the update
// download's setting DownloadWindow::DefaultSettings().concurrency; with K = 1
// one file after another). A request that needs a download while K are in
// flight waits in a queue; queued requests start in the order they were asked.
// A request for a file whose download is in flight waits for that download to
// end (it is never fetched twice at once); then it runs as if it had been
// queued behind it: TryGetRes looks at the stored copy again (and is answered
// from it), DownLoad fetches again. Every copy is checked again right before its
// download starts, so a file fetched meanwhile is not fetched twice.
// A failed attempt (no answer, an error status, or bytes whose MD5 differs from
// the list) is retried after a growing pause, each request with a RetryPolicy
// of its own (as the update download); a final refusal (4xx) or the bound: one
// error line and the request ends without its callback. A file that cannot be
// written ends its request the same way. Requests in flight do not wait for
// one another: each is handled in the frame its answer arrives.
//
// Every request ends exactly once: with its callback, or with one error line
// naming it (given up, not written, its name dropped from a newer list before
// it started, its host destroyed while it ran, or the downloader destroyed).
// A callback that throws is logged as an error naming its request; the queue
// goes on.
//
// Lifetime: the downloader lives for the process; it does not depend on the
// object that made it. Its frame tasks run on a host component (DownloadMgr)
// on the scene object "DownloadMgr2", which belongs to the scene that was
// active when it was made and goes with that scene (or with a script that
// destroys it or just its component). The next request then makes a new host
// in the active scene. Each download or list fetch that was running on a host
// that died ends with one error line; the queue goes on at the next frame.
//
// Callbacks run on the main thread: at once inside the call, or in the frame in
// which the download's answer arrives; each at most once, and TryGetRes's only
// ever with true. `instance` names the downloader made last, until it is
// destroyed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/engine/Component.h"
#include "platform/engine/FileFlusher.h"
#include "platform/engine/FrameTask.h"
#include "platform/engine/OrderedMap.h"
#include "versioning/DownloadMgr.h"
#include "versioning/ResItem.h"
#include "versioning/RetryPolicy.h"

namespace plat::engine {
class GameObject;
}
namespace plat::http {
class WebRequest;
}

namespace AssetBundleFramework {

class VersionDownMgr {
public:
    VersionDownMgr();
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
    void SetRetryPolicy(Game::RetryPolicy policy) { retry_ = std::move(policy); }
    // Downloads in flight at once (at least 1); downloads already running go on.
    void SetConcurrency(int files);
    int concurrency() const { return concurrency_; }

    // Diagnostics and tests.
    const plat::engine::OrderedMap<std::string, Game::ResItem>& list() const { return dicFile; }
    bool busy() const { return !active_.empty(); }
    size_t inFlight() const { return active_.size(); }
    // Requests waiting for a free place or for the download of their file.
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
    // A download in flight.
    struct Active {
        std::string resPath;
        std::string md5;  // the listed digest when it started
        std::function<void()> complate;
        Game::RetryPolicy retry;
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
    void Start(Job job);
    void Attempt(uint64_t id, float delay);
    void OnUpdateFileDownloadFinised(uint64_t id, plat::http::WebRequest* webRequest,
                                     const Game::DownloadMgr::Outcome& outcome);
    // The folder entry of a copy just renamed into place, flushed on the flusher's thread
    // (once per folder while flushes are pending).
    void FlushEntryOf(const std::string& stored);
    void OnAttemptLost(uint64_t id);
    // `failure`: what the answer was (a final 4xx gives up at once, Retry-After is honoured).
    void RetryOrGiveUp(uint64_t id, const std::string& reason,
                       const Game::AttemptFailure& failure = {});
    // The copy could not be stored: one error line, recorded, the next request goes on.
    void StoreFailed(uint64_t id, const std::string& error);
    void EndJob(uint64_t id);
    void PumpAtNextFrame();
    // Runs a caller's callback; one that throws is logged naming `what`.
    static void RunCallback(const std::string& what, const std::function<void()>& fn);

    plat::engine::OrderedMap<std::string, Game::ResItem> dicFile;
    plat::engine::ComponentRef<Game::DownloadMgr> m_DownloadMgr;
    std::weak_ptr<plat::engine::GameObject> hostObject_;
    // Callers waiting for the list fetch in flight (empty when none runs).
    std::vector<std::function<void(bool)>> initDownEnd;
    bool fetching_ = false;
    bool listOk_ = true;
    // The downloads in flight by number, in the order they started.
    std::map<uint64_t, Active> active_;
    uint64_t jobCount_ = 0;
    int concurrency_;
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
