#include "bundles/VersionDownMgr.h"

#include <stdexcept>

#include "launch/Debug.h"
#include "launch/GameDefine.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/WebRequest.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadedFile.h"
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

}  // namespace

VersionDownMgr::VersionDownMgr() : alive_(std::make_shared<VersionDownMgr*>(this)) {
    instance = this;
    plat::engine::GameObject* host = plat::engine::Engine::Current().CreateObject("DownloadMgr2");
    m_DownloadMgr = host->AddComponent<Game::DownloadMgr>();
    m_DownloadMgr->SetBodyDigest(true);  // every download is checked against its list digest
    hostObject_ = host->Weak();
}

VersionDownMgr::~VersionDownMgr() {
    *alive_ = nullptr;
    if (instance == this) instance = nullptr;
    if (auto host = hostObject_.lock()) {
        if (m_DownloadMgr && !m_DownloadMgr->destroyed()) m_DownloadMgr->StopAllCoroutines();
        if (auto* engine = plat::engine::Engine::TryCurrent()) engine->Destroy(host.get());
    }
}

const std::string& VersionDownMgr::PathResPath() const {
    return GameDefine::ResURL;
}

Game::DownloadMgr* VersionDownMgr::downloadMgr() const {
    auto host = hostObject_.lock();
    return host && !host->destroyed() ? m_DownloadMgr : nullptr;
}

void VersionDownMgr::InitDownLoad(std::function<void(bool)> initDownEnd) {
    if (!downloadMgr()) {
        Debug::LogError(
            "VersionDownMgr: its scene object DownloadMgr2 is gone; the on-demand list is not "
            "fetched");
        if (initDownEnd) initDownEnd(false);
        return;
    }
    this->initDownEnd = std::move(initDownEnd);
    m_DownloadMgr->StartCoroutine(SendGetRes(
        PathResPath() + versionConfig, [this](const std::string& text) { InitLevelConfig(text); }));
}

plat::engine::FrameTask VersionDownMgr::SendGetRes(
    std::string url, std::function<void(const std::string&)> callBack) {
    Debug::Log(url);
    auto request = plat::http::WebRequest::Get(url);
    DisposeAtEnd release{request};
    co_await request->SendWebRequest();
    bool ok = false;
    if (request->result() != plat::http::Result::Success) {
        Debug::LogError("Connect Error:" + request->error());
    } else {
        std::string text = request->text();
        Debug::Log(text);
        listOk_ = true;
        if (callBack) callBack(text);
        ok = listOk_;
    }
    if (auto end = std::move(initDownEnd)) end(ok);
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
            // Fetched by the request ahead of this one.
            if (job.complate) job.complate();
            auto t = token.lock();
            if (!t || !*t) return;
            continue;
        }
        if (!dicFile.Contains(job.resPath)) continue;  // the list changed under the queue
        busy_ = true;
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
    if (!downloadMgr()) {
        Debug::LogError("VersionDownMgr: its scene object DownloadMgr2 is gone; " + curResPath +
                        " is not downloaded");
        EndJob();
        return;
    }
    std::weak_ptr<VersionDownMgr*> token = alive_;
    m_DownloadMgr->Download(
        url,
        [token](plat::http::WebRequest* request) {
            auto t = token.lock();
            if (t && *t) (*t)->OnUpdateFileDownloadFinised(request);
        },
        delay);
}

void VersionDownMgr::OnUpdateFileDownloadFinised(plat::http::WebRequest* webRequest) {
    if (!webRequest) {
        const Game::DownloadMgr::Failure& f = m_DownloadMgr->lastFailure();
        RetryOrGiveUp("the download failed: " + f.error, {f.status, f.retryAfter});
        return;
    }
    Debug::Log("DownLoad End" + curResPath);
    Debug::Log(webRequest->url());
    const std::vector<uint8_t>& bytes = webRequest->bytes();
    const std::string path = StoredPath(curResPath);
    Debug::Log(path);
    // Only bytes the list vouches for are stored.
    const std::string md5 = Game::DownloadedFile::Md5Hex(*webRequest);
    if (md5 != curMd5_) {
        RetryOrGiveUp("its MD5 " + md5 + " is not the listed " + curMd5_);
        return;
    }
    if (Game::DownloadedFile::Store(path, bytes)) {
        auto complate = std::move(downLoadComplate);
        EndJob();
        if (complate) complate();
    } else {
        EndJob();
    }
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

void VersionDownMgr::EndJob() {
    busy_ = false;
    curResPath.clear();
    curMd5_.clear();
    downLoadComplate = {};
    retry_.Reset();
    Pump();
}

}  // namespace AssetBundleFramework
