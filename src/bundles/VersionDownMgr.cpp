#include "bundles/VersionDownMgr.h"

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
#include "versioning/DownloadedFile.h"
#include "versioning/LaunchFailure.h"
#include "versioning/ListSignatureCheck.h"
#include "versioning/ResourceList.h"
#include "versioning/VersionHelper.h"

namespace AssetBundleFramework {

using Game::Debug;
using Game::GameDefine;

namespace {

std::string StoredPath(const std::string& resPath) {
    return Game::DownloadConfig::downLoadPath() + "/" + resPath;
}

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

VersionDownMgr::VersionDownMgr() : alive_(std::make_shared<VersionDownMgr*>(this)) {
    instance = this;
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
        if (busy_) ends(curResPath);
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
    DisposeAtEnd release{request};
    co_await request->SendWebRequest();
    const bool fetched = request->result() == plat::http::Result::Success;
    std::optional<std::string> refusal;
    if (fetched) {
        // With a list key in the build the list is used only once its signature holds.
        co_await Game::CheckListSignature(url, request->text(),
                                          [&](const std::optional<std::string>& r) { refusal = r; });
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
    for (auto& e : parsed.entries) {
        Game::ResItem item = e;
        item.res_url = GameDefine::ResURL + *e.res_path;
        dicFile.Set(*e.res_path, std::move(item));
    }
    if (!parsed.ok()) {
        listOk_ = false;
        Debug::LogError(std::string("On-demand list ") + versionConfig + " refused from " +
                        *parsed.error + "; the entries before it are kept");
    }
}

bool VersionDownMgr::IsCurrent(const std::string& resPath) const {
    const Game::ResItem* item = dicFile.Find(resPath);
    if (!item) return true;  // not on the list: never fetched
    const std::string file = StoredPath(resPath);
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

void VersionDownMgr::Pump() {
    if (pumping_) return;  // a callback below asked again: the loop here takes it
    pumping_ = true;
    std::weak_ptr<VersionDownMgr*> token = alive_;
    while (!busy_ && !queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        if (job.recheck && IsCurrent(job.resPath)) {
            // Fetched by the request ahead of this one (or no longer listed).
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
        busy_ = true;
        curJob_ = ++jobCount_;
        curResPath = job.resPath;
        curMd5_ = dicFile.At(curResPath).res_md5.value_or("");
        downLoadComplate = std::move(job.complate);
        retry_.Reset();
        Attempt(-1);
    }
    pumping_ = false;
}

void VersionDownMgr::Attempt(float delay) {
    const std::string url = dicFile.Contains(curResPath)
                                ? dicFile.At(curResPath).res_url.value_or("")
                                : GameDefine::ResURL + curResPath;
    Debug::Log("DownLoadPath " + curResPath + " " + url);
    const uint64_t job = curJob_;
    std::weak_ptr<VersionDownMgr*> token = alive_;
    auto watch = std::make_shared<EndWatch>([token, job] {
        if (auto t = token.lock(); t && *t) (*t)->OnAttemptLost(job);
    });
    try {
        Game::DownloadMgr* runner = Host();
        // `runner` is only read from inside its own task's callback, so it is alive there.
        // The body goes to a file beside its copy, digested on the way: memory does not
        // grow with the file.
        runner->Download(
            url,
            [token, watch, runner](plat::http::WebRequest* request) {
                watch->Finish();
                auto t = token.lock();
                if (t && *t) (*t)->OnUpdateFileDownloadFinised(request, runner);
            },
            delay, Game::DownloadMgr::BodyTarget{StoredPath(curResPath), curMd5_});
    } catch (...) {
        watch->Finish();
        if (!busy_ || curJob_ != job) return;
        Debug::LogError("DownLoad of " + curResPath +
                        " could not start: " + Describe(std::current_exception()));
        EndJob();
    }
}

void VersionDownMgr::OnAttemptLost(uint64_t job) {
    if (!busy_ || curJob_ != job) return;
    if (AppEnding()) {
        ClearSlot();
        return;
    }
    Debug::LogError("DownLoad of " + curResPath + " ended unfinished: its host " + kHostName +
                    " was destroyed while it ran");
    ClearSlot();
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

void VersionDownMgr::OnUpdateFileDownloadFinised(plat::http::WebRequest* webRequest,
                                                 const Game::DownloadMgr* runner) {
    if (!webRequest) {
        const Game::DownloadMgr::Failure& f = runner->lastFailure();
        if (!f.storage.empty()) {
            // The disk refused the bytes: asking again would meet the same disk.
            StoreFailed(f.storage);
            return;
        }
        RetryOrGiveUp("the download failed: " + f.error, {f.status, f.retryAfter});
        return;
    }
    Debug::Log("DownLoad End" + curResPath);
    Debug::Log(webRequest->url());
    const std::string path = StoredPath(curResPath);
    Debug::Log(path);
    // Only bytes the list vouches for are stored; a body let go takes its file with it.
    const std::string md5 = Game::DownloadedFile::Md5Hex(*webRequest);
    if (md5 != curMd5_) {
        RetryOrGiveUp("its MD5 " + md5 + " is not the listed " + curMd5_);
        return;
    }
    if (std::string error; !webRequest->CommitBodyFile(&error)) {
        StoreFailed(error);
        return;
    }
    // This request is answered before the next one starts.
    auto complate = std::move(downLoadComplate);
    const std::string name = curResPath;
    ClearSlot();
    std::weak_ptr<VersionDownMgr*> token = alive_;
    RunCallback(name, complate);
    if (auto t = token.lock(); !t || !*t) return;
    Pump();
}

void VersionDownMgr::RetryOrGiveUp(const std::string& reason, const Game::AttemptFailure& failure) {
    if (auto delay = retry_.OnFailure(failure)) {
        Debug::Log("DownLoad " + curResPath + " again in " + plat::engine::FormatFloat(*delay) +
                   " s: " + reason);
        Attempt(*delay);
        return;
    }
    if (!Game::RetryPolicy::IsRetryable(failure.status))
        Debug::LogError("DownLoad of " + curResPath + " refused (" + reason + "); not retried");
    else
        Debug::LogError("DownLoad of " + curResPath + " given up after " +
                        std::to_string(retry_.failures()) + " failed attempts: " + reason);
    EndJob();
}

void VersionDownMgr::StoreFailed(const std::string& error) {
    Debug::LogError("write download file to disk exception " + error);
    Game::LaunchFailures::Record(Game::FailureKind::LocalStorage, error);
    EndJob();
}

void VersionDownMgr::ClearSlot() {
    busy_ = false;
    curJob_ = 0;
    curResPath.clear();
    curMd5_.clear();
    downLoadComplate = {};
    retry_.Reset();
}

void VersionDownMgr::EndJob() {
    ClearSlot();
    Pump();
}

}  // namespace AssetBundleFramework
