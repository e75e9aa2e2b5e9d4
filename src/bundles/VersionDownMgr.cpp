#include "bundles/VersionDownMgr.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stdexcept>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/ArrivedBody.h"
#include "platform/http/WebRequest.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadWindow.h"
#include "versioning/VersioningContext.h"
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

VersionDownMgr::VersionDownMgr() : VersionDownMgr(Game::VersioningContext::Process()) {}

VersionDownMgr::VersionDownMgr(Game::VersioningContext& versioning)
    : versioning_(versioning),
      concurrency_(std::max(1, versioning.download.concurrency)),
      lookahead_(-1),
      retry_(versioning),
      alive_(std::make_shared<VersionDownMgr*>(this)) {
    instance = this;
    // The update never removes a copy of the on-demand list's as obsolete.
    versioning_.onDemandList = [](const std::string& path) {
        return instance && instance->list().Contains(path);
    };
    Host();
}

VersionDownMgr::~VersionDownMgr() {
    *alive_ = nullptr;
    // Returns once a store in progress on the window's thread has ended.
    DropWindow();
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

void VersionDownMgr::SetRetryPolicy(Game::RetryPolicy policy) {
    retry_ = std::move(policy);
    if (window_) window_->SetRetryPolicy(retry_);
}

void VersionDownMgr::SetLookahead(int files) {
    lookahead_ = std::max(-1, files);
    Pump();
}

void VersionDownMgr::SetConcurrency(int files) {
    // A window carrying downloads keeps its own; the next one takes this.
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
    while (i < queue_.size() && active_.size() < Capacity()) {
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

size_t VersionDownMgr::Capacity() const {
    // As the update's window: K carried at once and more behind them, so the next
    // transfer starts the moment one ends, without waiting for a frame.
    if (concurrency_ <= 1) return 1;
    if (lookahead_ < 0) return SIZE_MAX;
    return static_cast<size_t>(concurrency_) + static_cast<size_t>(lookahead_);
}

Game::DownloadWindow& VersionDownMgr::Window() {
    Game::DownloadMgr* host = Host();
    if (window_ && (windowHost_ != host || windowConcurrency_ != concurrency_) && active_.empty())
        DropWindow();
    if (window_) return *window_;
    std::weak_ptr<VersionDownMgr*> token = alive_;
    const uint64_t generation = ++windowGeneration_;
    auto watch = std::make_shared<EndWatch>([token, generation] {
        if (auto t = token.lock(); t && *t) (*t)->OnWindowLost(generation);
    });
    Game::DownloadWindow::Callbacks callbacks;
    callbacks.sending = [this](size_t i) { Sending(i); };
    callbacks.store = [this](const Game::DownloadWindow::Entry& e, plat::http::ArrivedBody& body) {
        return Store(e, body);
    };
    callbacks.stored = [this](size_t i) { Stored(i); };
    callbacks.stopped = [this](size_t i, const Game::DownloadWindow::StopCause& cause) {
        Stopped(i, cause);
    };
    callbacks.keepAlive = watch;
    window_ = std::make_unique<Game::DownloadWindow>(versioning_, *host,
                                                     std::vector<Game::DownloadWindow::Entry>{},
                                                     0, concurrency_, retry_, std::move(callbacks),
                                                     Game::DownloadWindow::Order::Arrival);
    windowWatch_ = watch;
    windowHost_ = host;
    windowConcurrency_ = concurrency_;
    added_ = 0;
    window_->Start();
    return *window_;
}

void VersionDownMgr::DropWindow() {
    // Ended on purpose: its tasks ending later is no loss.
    if (auto watch = std::static_pointer_cast<EndWatch>(windowWatch_.lock())) watch->Finish();
    auto window = std::move(window_);
    window_.reset();
    windowHost_ = nullptr;
}

void VersionDownMgr::Start(Job job) {
    const std::string url = dicFile.At(job.resPath).res_url.value_or("");
    const std::string md5 = dicFile.At(job.resPath).res_md5.value_or("");
    std::optional<size_t> index;
    try {
        Game::DownloadWindow& window = Window();
        // The window numbers its entries in the order they are added; the entry is known
        // before Add, which may already send it.
        index = added_++;
        Active& a = active_[*index];
        a.resPath = job.resPath;
        a.url = url;
        a.complate = std::move(job.complate);
        // The body goes to a file beside its copy, digested on the way (memory does not
        // grow with the file), and its data is on disk before the answer reaches the
        // engine's store: the copy is durable when its request is answered.
        Game::DownloadWindow::Entry entry{job.resPath, url,
                                          Game::DownloadConfig::StoredPath(job.resPath), md5};
        entry.durable = true;
        const size_t added = window.Add(std::move(entry));
        if (added != *index)
            throw std::logic_error("the download window numbered an entry otherwise");
    } catch (...) {
        if (index) active_.erase(*index);
        Debug::LogError("DownLoad of " + job.resPath +
                        " could not start: " + Describe(std::current_exception()));
    }
}

void VersionDownMgr::Sending(size_t i) {
    auto it = active_.find(i);
    if (it == active_.end()) return;
    ++it->second.attempts;
    Debug::Log("DownLoadPath " + it->second.resPath + " " + it->second.url);
}

Game::DownloadWindow::StoreResult VersionDownMgr::Store(const Game::DownloadWindow::Entry& e,
                                                        plat::http::ArrivedBody& body) {
    // Any thread: files and `e` only (and the refusal noted for the line that may follow).
    const std::string md5 = body.md5Hex().value_or("");
    if (md5 != e.md5) {
        std::lock_guard lock(refusalsMutex_);
        refusals_[e.name] = "its MD5 " + md5 + " is not the listed " + e.md5;
        return {Game::DownloadWindow::Commit::Refused, {}};
    }
    // A rename only: the data is flushed already, the folder's entry goes to the flusher.
    std::string error;
    if (!body.Commit(&error, plat::engine::Durability::Deferred))
        return {Game::DownloadWindow::Commit::Stop, error};
    return {Game::DownloadWindow::Commit::Stored, {}};
}

std::string VersionDownMgr::TakeRefusal(const std::string& resPath) {
    std::lock_guard lock(refusalsMutex_);
    auto it = refusals_.find(resPath);
    if (it == refusals_.end()) return {};
    std::string why = std::move(it->second);
    refusals_.erase(it);
    return why;
}

void VersionDownMgr::Stored(size_t i) {
    auto it = active_.find(i);
    if (it == active_.end()) return;
    const std::string name = it->second.resPath;
    const std::string stored = Game::DownloadConfig::StoredPath(name);
    Debug::Log("DownLoad End" + name);
    Debug::Log(it->second.url);
    Debug::Log(stored);
    TakeRefusal(name);
    FlushEntryOf(stored);
    // This request is answered before a request waiting for the same file looks at it.
    auto complate = std::move(it->second.complate);
    active_.erase(it);
    std::weak_ptr<VersionDownMgr*> token = alive_;
    RunCallback(name, complate);
    if (auto t = token.lock(); !t || !*t) return;
    Pump();
}

void VersionDownMgr::Stopped(size_t i, const Game::DownloadWindow::StopCause& cause) {
    auto it = active_.find(i);
    if (it == active_.end()) return;
    const Active a = std::move(it->second);
    active_.erase(it);
    const std::string refusal = TakeRefusal(a.resPath);
    if (cause.storage) {
        // The disk refused the copy: asking again would meet the same disk.
        Debug::LogError(Game::DownloadedFile::StoreFailureLine(cause.reason));
        Game::LaunchFailures::Record(Game::FailureKind::LocalStorage, cause.reason);
    } else if (!Game::RetryPolicy::IsRetryable(cause.status)) {
        Debug::LogError("DownLoad of " + a.resPath + " refused (" + cause.reason + "); not retried");
    } else {
        Debug::LogError("DownLoad of " + a.resPath + " given up after " +
                        std::to_string(a.attempts) + " failed attempts: " +
                        (cause.digest && !refusal.empty() ? refusal : cause.reason));
    }
    Pump();
}

void VersionDownMgr::OnWindowLost(uint64_t generation) {
    if (generation != windowGeneration_) return;
    // The window's tasks ended with their host: what it carried will not be answered.
    auto window = std::move(window_);
    window_.reset();
    windowHost_ = nullptr;
    auto lost = std::move(active_);
    active_.clear();
    if (AppEnding()) return;
    for (const auto& [i, a] : lost)
        Debug::LogError("DownLoad of " + a.resPath + " ended unfinished: its host " + kHostName +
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

void VersionDownMgr::FlushEntryOf(const std::string& stored) {
    // A failure of an earlier flush is named once; the copies it concerns are
    // digested again by the next request for them, as every copy is.
    if (std::string error; flusher_.WaitFor(0) && !flusher_.Wait(&error))
        Debug::LogError(Game::DownloadedFile::StoreFailureLine(error));
    if (flusher_.pending() == 0) flushedDirs_.clear();
    std::string dir = stored.substr(0, stored.rfind('/'));
    if (dir.empty() || dir == stored) dir = ".";
    if (flushedDirs_.insert(dir).second) flusher_.Add(std::move(dir));
}

}  // namespace AssetBundleFramework
