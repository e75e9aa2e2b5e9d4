#include "bundles/VersionDownMgr.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/WebRequest.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadWindow.h"
#include "versioning/DownloadedFile.h"
#include "versioning/LaunchFailure.h"
#include "versioning/ListSignatureCheck.h"
#include "versioning/ResourceList.h"
#include "versioning/VersionHelper.h"
#include "versioning/VersionMgr.h"

namespace AssetBundleFramework {

using Game::Debug;
using Game::GameDefine;

namespace {

// Releases the request when the task ends, also when a step threw.
struct DisposeAtEnd {
    std::shared_ptr<plat::http::WebRequest>& request;
    ~DisposeAtEnd() {
        if (request) request->Dispose();
    }
};

// Calls `onLost` when it goes before Finish(). A frame task's state lives in its
// frame, and the frame goes unfinished when the task's host is destroyed while
// the task waits: this is how the downloader learns that a download or a list
// fetch will never call back.
class EndWatch {
public:
    explicit EndWatch(std::function<void()> onLost) : onLost_(std::move(onLost)) {}
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;
    ~EndWatch() {
        if (!onLost_) return;
        try {
            onLost_();
        } catch (...) {
            // Runs while an engine frees objects: nothing may escape here.
        }
    }
    void Finish() { onLost_ = {}; }

private:
    std::function<void()> onLost_;
};

// Runs `fn` at the start of the next frame of the engine running now. False
// when no engine runs (then nothing is run).
bool AtNextFrame(std::function<void()> fn) {
    plat::engine::Engine* engine = plat::engine::Engine::TryCurrent();
    if (!engine) return false;
    auto id = std::make_shared<plat::engine::Engine::PumpId>();
    *id = engine->AddFrameStartPump([engine, id, fn = std::move(fn)] {
        engine->RemoveFrameStartPump(*id);  // once; the engine runs its own copy of this
        fn();
    });
    return true;
}

// The engine is going away: what ends now ends with the app, not by a scene
// change or a script, and is not reported.
bool AppEnding() {
    plat::engine::Engine* engine = plat::engine::Engine::TryCurrent();
    return !engine || engine->shuttingDown();
}

std::string Describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "an exception that is no std::exception";
    }
}

}  // namespace

VersionDownMgr::VersionDownMgr()
    : concurrency_(std::max(1, Game::DownloadWindow::DefaultSettings().concurrency)),
      alive_(std::make_shared<VersionDownMgr*>(this)) {
    instance = this;
    // The update never removes a copy of the on-demand list's as obsolete.
    Game::VersionMgr::OnDemandListHook() = [](const std::string& path) {
        return instance && instance->list().Contains(path);
    };
    Host();
}

VersionDownMgr::~VersionDownMgr() {
    *alive_ = nullptr;
    if (instance == this) instance = nullptr;
    if (!AppEnding()) {
        // Nothing ends silently while the app runs.
        auto ends = [](const std::string& name) {
            Debug::LogError("VersionDownMgr destroyed: the request for " + name +
                            " ends without its callback");
        };
        for (auto& [id, a] : active_) ends(a.resPath);
        for (auto& job : queue_) ends(job.resPath);
        if (fetching_)
            Debug::LogError(std::string("VersionDownMgr destroyed: the fetch of the on-demand list ") +
                            versionConfig + " ends unfinished");
    }
    if (auto* host = m_DownloadMgr.Get()) host->StopAllCoroutines();
    if (auto host = hostObject_.lock()) {
        if (auto* engine = plat::engine::Engine::TryCurrent()) engine->Destroy(host.get());
    }
}

void VersionDownMgr::SetConcurrency(int files) {
    concurrency_ = std::max(1, files);
    Pump();
}

const std::string& VersionDownMgr::PathResPath() const {
    return GameDefine::ResURL;
}

Game::DownloadMgr* VersionDownMgr::downloadMgr() const {
    return m_DownloadMgr.Get();
}

Game::DownloadMgr* VersionDownMgr::Host() {
    if (auto* live = m_DownloadMgr.Get()) return live;
    if (m_DownloadMgr.WasSet())
        Debug::Log(std::string("VersionDownMgr: its host ") + kHostName +
                   " is gone; a new one is made in the active scene");
    // A script may have destroyed only the component: its object then takes the new one.
    auto object = hostObject_.lock();
    plat::engine::GameObject* host = object && !object->destroyed() ? object.get() : nullptr;
    if (!host) host = plat::engine::Engine::Current().CreateObject(kHostName);
    Game::DownloadMgr* mgr = host->AddComponent<Game::DownloadMgr>();
    mgr->SetBodyDigest(true);  // every download is checked against its list digest
    m_DownloadMgr = mgr;
    hostObject_ = host->Weak();
    return mgr;
}

void VersionDownMgr::RunCallback(const std::string& what, const std::function<void()>& fn) {
    if (!fn) return;
    try {
        fn();
    } catch (...) {
        Debug::LogError("VersionDownMgr: the callback of " + what +
                        " threw: " + Describe(std::current_exception()));
    }
}

void VersionDownMgr::InitDownLoad(std::function<void(bool)> initDownEnd) {
    if (initDownEnd) this->initDownEnd.push_back(std::move(initDownEnd));
    if (fetching_) {
        Debug::Log(std::string("VersionDownMgr: the on-demand list ") + versionConfig +
                   " is being fetched; this caller is told when that fetch ends");
        return;
    }
    fetching_ = true;
    try {
        Host()->StartCoroutine(SendGetRes(
            PathResPath() + versionConfig, [this](const std::string& text) { InitLevelConfig(text); }));
    } catch (...) {
        if (!fetching_) return;  // already ended
        Debug::LogError(std::string("VersionDownMgr: the fetch of the on-demand list ") +
                        versionConfig + " could not start: " + Describe(std::current_exception()));
        EndListFetch(false);
    }
}

plat::engine::FrameTask VersionDownMgr::SendGetRes(
    std::string url, std::function<void(const std::string&)> callBack) {
    std::weak_ptr<VersionDownMgr*> token = alive_;
    EndWatch watch([token] {
        if (auto t = token.lock(); t && *t) (*t)->OnListFetchLost();
    });
    Debug::Log(url);
    auto request = plat::http::WebRequest::Get(url);
    request->SetMaxBodyBytes(GameDefine::MaxListBytes());
    DisposeAtEnd release{request};
    co_await request->SendWebRequest();
    const bool fetched = request->result() == plat::http::Result::Success;
    std::optional<std::string> refusal;
    if (fetched) {
        // With a list key in the build the list is used only once its signature holds.
        co_await Game::CheckListSignature(
            url, request->text(), Game::ListRole::OnDemand,
            [&](const std::optional<std::string>& r, const plat::engine::ListStatement*) {
                refusal = r;
            });
    }
    // From here the task runs to its end in this frame (the downloader is alive:
    // its destructor stops this task).
    watch.Finish();
    bool ok = false;
    if (!fetched) {
        Debug::LogError("Connect Error:" + request->error());
    } else if (refusal) {
        Debug::LogError(*refusal);
    } else {
        std::string text = request->text();
        Debug::Log(text);
        listOk_ = true;
        try {
            if (callBack) callBack(text);
            ok = listOk_;
        } catch (...) {
            Debug::LogError(std::string("On-demand list ") + versionConfig +
                            " not read: " + Describe(std::current_exception()));
        }
    }
    EndListFetch(ok);
}

void VersionDownMgr::EndListFetch(bool ok) {
    fetching_ = false;
    auto waiting = std::move(initDownEnd);
    initDownEnd.clear();
    std::weak_ptr<VersionDownMgr*> token = alive_;
    for (auto& end : waiting) {
        RunCallback(std::string("the on-demand list ") + versionConfig, [&] { end(ok); });
        if (auto t = token.lock(); !t || !*t) return;
    }
}

void VersionDownMgr::OnListFetchLost() {
    if (!fetching_) return;
    fetching_ = false;
    if (AppEnding()) {
        initDownEnd.clear();
        return;
    }
    Debug::LogError(std::string("On-demand list ") + versionConfig + " not fetched: its host " +
                    kHostName + " was destroyed while the fetch ran");
    auto waiting = std::move(initDownEnd);
    initDownEnd.clear();
    if (waiting.empty()) return;
    // The engine is freeing objects now: the callers hear at the next frame.
    AtNextFrame([waiting = std::move(waiting)] {
        for (auto& end : waiting)
            RunCallback(std::string("the on-demand list ") + versionConfig, [&] { end(false); });
    });
}

void VersionDownMgr::InitLevelConfig(const std::string& info) {
    auto parsed = Game::ResourceList::Parse(info);
    if (parsed.version) GameDefine::resVersion = *parsed.version;
    // A new list replaces the old one rather than colliding with it.
    dicFile.Clear();
    // A path of the update's lists belongs to the update: fetched here by the on-demand
    // digest it would never verify (the server has one file per path) and would replace
    // the update's copy. The entry is refused on its own; the rest of the list serves.
    const Game::VersionMgr* update = Game::VersionMgr::instance;
    for (auto& e : parsed.entries) {
        if (update && update->NamesPath(*e.res_path)) {
            Debug::LogError(std::string("On-demand list ") + versionConfig + " names " +
                            *e.res_path +
                            ", a file of the update's lists: that entry is refused and the "
                            "update's copy serves");
            continue;
        }
        Game::ResItem item = e;
        item.res_url = GameDefine::ResURL + *e.res_path;
        dicFile.Set(*e.res_path, std::move(item));
    }
    // Partial downloads of another version of a file on this list are never resumed.
    Game::DownloadedFile::SweepUnclaimedPartials([this](const std::string& target) {
        const Game::ResItem* item = dicFile.Find(target);
        return item && item->res_md5 ? &*item->res_md5 : nullptr;
    });
    if (!parsed.ok()) {
        listOk_ = false;
        Debug::LogError(std::string("On-demand list ") + versionConfig + " refused from " +
                        *parsed.error + "; the entries before it are kept");
    }
}

bool VersionDownMgr::IsCurrent(const std::string& resPath) const {
    const Game::ResItem* item = dicFile.Find(resPath);
    if (!item) return true;  // not on the list: never fetched
    const std::string file = Game::DownloadConfig::StoredPath(resPath);
    if (!plat::engine::FileExists(file)) return false;
    try {
        return Game::VersionHelper::GetMd5Val(file) == item->res_md5.value_or("");
    } catch (const std::exception&) {
        return false;  // unreadable: fetch it again
    }
}

void VersionDownMgr::TryGetRes(const std::string& resPath, std::function<void(bool)> complate) {
    if (IsCurrent(resPath)) {
        complate(true);
        return;
    }
    queue_.push_back({resPath, [complate = std::move(complate)] { complate(true); }, true});
    Pump();
}

void VersionDownMgr::DownLoad(const std::string& resPath, std::function<void()> complate) {
    dicFile.At(resPath);  // throws std::out_of_range for a name the list lacks
    queue_.push_back({resPath, std::move(complate), false});
    Pump();
}

bool VersionDownMgr::Downloading(const std::string& resPath) const {
    for (const auto& [id, a] : active_)
        if (a.resPath == resPath) return true;
    return false;
}

void VersionDownMgr::Pump() {
    if (pumping_) return;  // a callback below asked again: the loop here takes it
    pumping_ = true;
    std::weak_ptr<VersionDownMgr*> token = alive_;
    // Queued requests start in the order they were asked; one whose file is being
    // downloaded stays in its place until that download ends. Callbacks below may
    // append to the queue (never take from it), so it is walked by index.
    size_t i = 0;
    while (i < queue_.size() && active_.size() < static_cast<size_t>(concurrency_)) {
        if (Downloading(queue_[i].resPath)) {
            ++i;
            continue;
        }
        Job job = std::move(queue_[i]);
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(i));
        if (job.recheck && IsCurrent(job.resPath)) {
            // Fetched by a request ahead of this one (or no longer listed).
            RunCallback(job.resPath, job.complate);
            auto t = token.lock();
            if (!t || !*t) return;  // the callback destroyed the downloader
            continue;
        }
        if (!dicFile.Contains(job.resPath)) {
            Debug::LogError("DownLoad of " + job.resPath + " dropped: the on-demand list " +
                            versionConfig + " fetched since does not name it");
            continue;
        }
        Start(std::move(job));
        auto t = token.lock();
        if (!t || !*t) return;
    }
    pumping_ = false;
}

void VersionDownMgr::Start(Job job) {
    const uint64_t id = ++jobCount_;
    Active& a = active_[id];
    a.resPath = std::move(job.resPath);
    a.md5 = dicFile.At(a.resPath).res_md5.value_or("");
    a.complate = std::move(job.complate);
    a.retry = retry_;
    a.retry.Reset();
    Attempt(id, -1);
}

void VersionDownMgr::Attempt(uint64_t id, float delay) {
    auto it = active_.find(id);
    if (it == active_.end()) return;
    const std::string resPath = it->second.resPath;
    const std::string md5 = it->second.md5;
    const std::string url = dicFile.Contains(resPath) ? dicFile.At(resPath).res_url.value_or("")
                                                      : GameDefine::ResURL + resPath;
    Debug::Log("DownLoadPath " + resPath + " " + url);
    std::weak_ptr<VersionDownMgr*> token = alive_;
    auto watch = std::make_shared<EndWatch>([token, id] {
        if (auto t = token.lock(); t && *t) (*t)->OnAttemptLost(id);
    });
    try {
        Game::DownloadMgr* runner = Host();
        // The body goes to a file beside its copy, digested on the way (memory does not
        // grow with the file), and its data is on disk before the answer reaches this
        // thread: the copy is durable when its request is answered, with no flush here.
        runner->Fetch(
            url,
            [token, watch, id](plat::http::WebRequest* request,
                               const Game::DownloadMgr::Outcome& outcome) {
                watch->Finish();
                auto t = token.lock();
                if (t && *t) (*t)->OnUpdateFileDownloadFinised(id, request, outcome);
            },
            delay,
            Game::DownloadMgr::BodyTarget{Game::DownloadConfig::StoredPath(resPath), md5, true});
    } catch (...) {
        watch->Finish();
        if (!active_.count(id)) return;
        Debug::LogError("DownLoad of " + resPath +
                        " could not start: " + Describe(std::current_exception()));
        EndJob(id);
    }
}

void VersionDownMgr::OnAttemptLost(uint64_t id) {
    auto it = active_.find(id);
    if (it == active_.end()) return;
    const std::string resPath = it->second.resPath;
    active_.erase(it);
    if (AppEnding()) return;
    Debug::LogError("DownLoad of " + resPath + " ended unfinished: its host " + kHostName +
                    " was destroyed while it ran");
    // The engine is freeing objects now: the queue goes on at the next frame,
    // on a new host.
    PumpAtNextFrame();
}

void VersionDownMgr::PumpAtNextFrame() {
    if (queue_.empty() || pumpScheduled_) return;
    std::weak_ptr<VersionDownMgr*> token = alive_;
    pumpScheduled_ = AtNextFrame([token] {
        auto t = token.lock();
        if (!t || !*t) return;
        (*t)->pumpScheduled_ = false;
        (*t)->Pump();
    });
    // Without an engine the queue waits for the next request, which pumps it.
}

void VersionDownMgr::OnUpdateFileDownloadFinised(uint64_t id, plat::http::WebRequest* webRequest,
                                                 const Game::DownloadMgr::Outcome& outcome) {
    auto it = active_.find(id);
    if (it == active_.end()) return;
    if (!webRequest) {
        if (outcome.failure == Game::FailureKind::LocalStorage) {
            // The disk refused the bytes: asking again would meet the same disk.
            StoreFailed(id, outcome.reason);
            return;
        }
        RetryOrGiveUp(id, "the download failed: " + outcome.reason, outcome.attempt());
        return;
    }
    const std::string name = it->second.resPath;
    const std::string listed = it->second.md5;
    Debug::Log("DownLoad End" + name);
    Debug::Log(webRequest->url());
    Debug::Log(Game::DownloadConfig::StoredPath(name));
    // Only bytes the list vouches for are stored; a body let go takes its file with it.
    const std::string md5 = Game::DownloadedFile::Md5Hex(*webRequest);
    if (md5 != listed) {
        RetryOrGiveUp(id, "its MD5 " + md5 + " is not the listed " + listed);
        return;
    }
    // A rename only: the data is flushed already, the folder's entry goes to the flusher.
    if (std::string error;
        !webRequest->CommitBodyFile(&error, plat::engine::Durability::Deferred)) {
        StoreFailed(id, error);
        return;
    }
    FlushEntryOf(Game::DownloadConfig::StoredPath(name));
    // This request is answered before a request waiting for the same file looks at it.
    auto complate = std::move(it->second.complate);
    active_.erase(it);
    std::weak_ptr<VersionDownMgr*> token = alive_;
    RunCallback(name, complate);
    if (auto t = token.lock(); !t || !*t) return;
    Pump();
}

void VersionDownMgr::FlushEntryOf(const std::string& stored) {
    // A failure of an earlier flush is named once; the copies it concerns are
    // digested again by the next request for them, as every copy is.
    if (std::string error; flusher_.WaitFor(0) && !flusher_.Wait(&error))
        Debug::LogError("write download file to disk exception " + error);
    if (flusher_.pending() == 0) flushedDirs_.clear();
    std::string dir = stored.substr(0, stored.rfind('/'));
    if (dir.empty() || dir == stored) dir = ".";
    if (flushedDirs_.insert(dir).second) flusher_.Add(std::move(dir));
}

void VersionDownMgr::RetryOrGiveUp(uint64_t id, const std::string& reason,
                                   const Game::AttemptFailure& failure) {
    Active& a = active_.at(id);
    if (auto delay = a.retry.OnFailure(failure)) {
        Debug::Log("DownLoad " + a.resPath + " again in " + plat::engine::FormatFloat(*delay) +
                   " s: " + reason);
        Attempt(id, *delay);
        return;
    }
    if (!Game::RetryPolicy::IsRetryable(failure.status))
        Debug::LogError("DownLoad of " + a.resPath + " refused (" + reason + "); not retried");
    else
        Debug::LogError("DownLoad of " + a.resPath + " given up after " +
                        std::to_string(a.retry.failures()) + " failed attempts: " + reason);
    EndJob(id);
}

void VersionDownMgr::StoreFailed(uint64_t id, const std::string& error) {
    Debug::LogError("write download file to disk exception " + error);
    Game::LaunchFailures::Record(Game::FailureKind::LocalStorage, error);
    EndJob(id);
}

void VersionDownMgr::EndJob(uint64_t id) {
    active_.erase(id);
    Pump();
}

}  // namespace AssetBundleFramework
