#include "versioning/VersionMgr.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "hot/HotDllMgr.h"
#include "launch/Debug.h"
#include "launch/GameDefine.h"
#include "launch/GameEntry.h"
#include "launch/Loading.h"
#include "net/NetUrl.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/WebRequest.h"
#include "platform/json/Record.h"
#include "platform/json/Value.h"
#include "sdk/SdkMgr.h"
#include "versioning/AcceptAllCertificatesPublicKey.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadedFile.h"
#include "versioning/MsgData.h"
#include "versioning/ResourceList.h"
#include "versioning/UpdateData.h"
#include "versioning/VersionHelper.h"
#include "versioning/VersionString.h"

namespace Game {

namespace {

using plat::engine::FormatText;
using plat::http::WebRequest;

bool Failed(const WebRequest& request) {
    auto r = request.result();
    return r == WebRequest::Result::ConnectionError || r == WebRequest::Result::ProtocolError ||
           r == WebRequest::Result::DataProcessingError;
}

// The package directory is a plain folder on the desktop and a "jar:file://"
// URL on the phone; the web request reads both once the folder is a file URL.
std::string PackageUrl(const std::string& path) {
    if (path.find("://") != std::string::npos) return path;
    return "file://" + path;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// The JSON text of member "data" of the object `text`; throws when there is none.
std::string DataMember(std::string_view text) {
    plat::json::Value root = plat::json::Value::Parse(text);
    if (!root.IsObject()) throw std::runtime_error("the answer is not a JSON object");
    const plat::json::Value* data = root.Find("data");
    if (!data) throw std::runtime_error("the answer has no member \"data\"");
    return data->Dump();
}

}  // namespace

std::function<void()>& VersionMgr::InitAotHook() {
    static std::function<void()> hook = [] { Kavri::Hot::HotDllMgr::InitAot(); };
    return hook;
}

VersionMgr::VersionMgr() {
    instance = this;
    auto& engine = plat::engine::Engine::Current();
    plat::engine::GameObject* host = engine.CreateObject("DownloadMgr");
    hostObject_ = host->Weak();
    m_DownloadMgr = host->AddComponent<DownloadMgr>();
    m_DownloadMgr->SetBodyDigest(true);  // every download is checked against its list digest
}

VersionMgr::~VersionMgr() {
    if (instance == this) instance = nullptr;
    // The host's frame tasks and download callbacks refer to this manager.
    if (auto host = hostObject_.lock(); host && !host->destroyed()) {
        if (auto* engine = plat::engine::Engine::TryCurrent()) engine->Destroy(host.get());
    }
}

bool VersionMgr::CheckFileIsInVersionFile(const std::string& path) const {
    return dicDownLoadLocalPath.Contains(path);
}

// ---------------------------------------------------------------------------
// Loading screen
// ---------------------------------------------------------------------------

void VersionMgr::SetBar(float value) const {
    if (GameEntry::instance && GameEntry::instance->_Loading)
        GameEntry::instance->_Loading->SetLoading(value);
}

void VersionMgr::ShowError() const {
    if (GameEntry::instance && GameEntry::instance->_Loading)
        GameEntry::instance->_Loading->ShowError();
}

void VersionMgr::Stop(Step step, const std::string& error) {
    if (!error.empty()) Debug::LogError(error);
    stopped_ = step;
    ShowError();
}

bool VersionMgr::Resume() {
    Step step = std::exchange(stopped_, Step::None);
    switch (step) {
        case Step::None:
            return false;
        case Step::Lists:
            // From the signed query on: the download base may be what was wrong, and only
            // a new answer of the update server can mend it. Each list step replaces its
            // own table, so nothing is met twice.
            SetBar(0.2f);
            QueryVersion();
            return true;
        case Step::Download:
            retry_.Reset();
            DownloadUpdateFiles(_downloadIndex);
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------

void VersionMgr::StartCheckVersion(std::function<void(bool)> versionCheckEvent) {
    isDone = false;
    stopped_ = Step::None;
    checkVersionEvent = std::move(versionCheckEvent);
    if (!GameDefine::isVersion) {
        if (checkVersionEvent) checkVersionEvent(false);
    } else {
        SetBar(0.2f);
        QueryVersion();
    }
    Debug::Log("CheckResVersion");
}

std::string VersionMgr::GetVersionUrl() const {
    if (!GameEntry::instance || !GameEntry::instance->netUrl)
        throw std::logic_error(
            "VersionMgr: the version query needs a running launch controller "
            "with its request builder");
    return GameEntry::instance->netUrl->GetUrl("/u3dupdate", true);
}

void VersionMgr::QueryVersion(bool afterClockCorrection) {
    std::string url = GetVersionUrl();
    versionQueryUrl_ = url;
    clockRetryLeft_ = !afterClockCorrection;
    Debug::Log(url);
    m_DownloadMgr->StartCoroutine(SendGet(
        url, [this](const std::optional<std::string>& json) { ResCallBack(json); }, true));
}

plat::engine::FrameTask VersionMgr::SendGet(std::string url, TextCallback callBack, bool isHead) {
    Debug::Log("++++" + url);
    auto request = WebRequest::Post(url, {});
    if (isHead) {
        request->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        request->SetCertificateHandler(std::make_unique<AcceptAllCertificatesPublicKey>());
    }
    co_await request->SendWebRequest();
    if (Failed(*request)) {
        Debug::LogError("Connect Error:" + request->error());
        if (auto serverTime = Kavri::Url::NetUrl::ServerTimeOfClockRefusal(
                request->responseCode(), request->text())) {
            Kavri::Url::NetUrl::CorrectClock(*serverTime);
            if (url == versionQueryUrl_ && clockRetryLeft_) {
                request->Dispose();
                QueryVersion(true);
                co_return;
            }
        }
        ShowError();
        request->Dispose();
        co_return;
    }
    std::optional<std::string> body;
    if (!request->bytes().empty()) body = request->text();
    std::optional<std::string> answer = body;
    if (body && !body->empty()) {
        auto msg = plat::json::TryFromJson<MsgData>(*body);
        if (!msg) {
            // Nothing can be read from such an answer; the user may retry the query.
            Debug::LogError("ResCallBack: the answer is not a JSON object: " + *body);
            ShowError();
            request->Dispose();
            co_return;
        }
        try {
            std::string data = DataMember(*body);
            if (msg->ecp == 1) {
                Debug::Log("ResCallBack:" + data);
                std::erase(data, '"');
                std::optional<std::string> plain = SDK::SdkMgr::Instance().GetDecryptData(data);
                if (!plain) throw std::runtime_error("the deciphered payload is absent");
                answer = DataMember(*plain);
            }
        } catch (const std::exception& e) {
            Debug::LogError(FormatText("解析错误:{0}", {e.what()}));
            answer = body;
        }
    }
    Debug::Log(body.value_or(""));
    if (callBack) callBack(answer);
    request->Dispose();
}

plat::engine::FrameTask VersionMgr::SendGetRes(std::string url, TextCallback callBack,
                                               bool isHead) {
    return FetchText(std::move(url), std::move(callBack), isHead, {});
}

plat::engine::FrameTask VersionMgr::FetchText(std::string url, TextCallback callBack, bool isHead,
                                              std::function<void(const std::string&)> onError) {
    Debug::Log(url);
    auto request = WebRequest::Get(url);
    if (isHead) request->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    co_await request->SendWebRequest();
    if (Failed(*request)) {
        std::string error = "Connect Error:" + request->error();
        request->Dispose();
        if (onError) {
            onError(error);
        } else {
            Debug::LogError(error);
        }
        co_return;
    }
    std::optional<std::string> text = request->text();
    Debug::Log(*text);
    if (callBack) callBack(text);
    request->Dispose();
}

void VersionMgr::ResCallBack(const std::optional<std::string>& json) {
    Debug::Log("ResCallBack: " + json.value_or(""));
    std::optional<UpdateData> data;
    if (json) data = plat::json::TryFromJson<UpdateData>(*json);
    if (!data) {
        // A query that cannot be used is retried as a failed query (a new check).
        Debug::LogError("ResCallBack: the answer is no update record: " + json.value_or(""));
        ShowError();
        return;
    }
    Debug::Log("ResURL: " + data->url.value_or(""));
    GameDefine::ResURL = data->url.value_or("");
    FetchServerList();
}

void VersionMgr::FetchServerList() {
    m_DownloadMgr->StartCoroutine(FetchText(
        GameDefine::ResURL + versionConfig,
        [this](const std::optional<std::string>& text) { DownLoadResConfig(text); }, false,
        [this](const std::string& error) { Stop(Step::Lists, error); }));
}

void VersionMgr::DownLoadResConfig(const std::optional<std::string>& text) {
    SetBar(0.23f);
    ResourceList list = ResourceList::Parse(text.value_or(""), ResourceList::Digest::Cleaned);
    if (!list.ok()) {
        Stop(Step::Lists,
             "ReadResFiles Error: " + GameDefine::ResURL + versionConfig + " " + *list.error);
        return;
    }
    // A repeated read (retry) replaces what an earlier one stored.
    listFile_.clear();
    downCdnResVersion_ = list.version;
    if (list.version) GameDefine::resVersion = *list.version;
    listFile_.reserve(list.entries.size());
    for (auto& entry : list.entries) {
        ResItem item;
        item.res_url = GameDefine::ResURL + *entry.res_path;
        item.res_path = std::move(entry.res_path);
        item.res_md5 = std::move(entry.res_md5);
        listFile_.push_back(std::move(item));
    }
    GetPackageResVersion();
}

void VersionMgr::GetPackageResVersion() {
    SetBar(0.28f);
    std::string path =
        JoinPath(plat::engine::Engine::Current().streamingAssetsPath(), "VersionFile/Version.txt");
    Debug::Log("packageResPath: " + path);
    m_DownloadMgr->StartCoroutine(ReadFileFromAndroid(path, [this] { GetLocalDownResVersion(); }));
}

plat::engine::FrameTask VersionMgr::ReadFileFromAndroid(std::string path,
                                                        std::function<void()> endCallBack) {
    Debug::Log("ReadFileFromAndroid");
    auto request = WebRequest::Get(PackageUrl(path));
    co_await request->SendWebRequest();
    if (request->result() != WebRequest::Result::Success) {
        std::string error = "ReadFileFromAndroid Error: " + request->error() + " ";
        request->Dispose();
        Stop(Step::Lists, error);
        co_return;
    }
    std::string text = request->text();
    request->Dispose();
    ResourceList list = ResourceList::Parse(text, ResourceList::Digest::Cleaned);
    if (!list.ok()) {
        Stop(Step::Lists, "ReadFileFromAndroid Error: " + path + " " + *list.error);
        co_return;
    }
    dicPackagePath.Clear();
    packageResVersion_ = list.version;
    if (list.version) GameDefine::baseVersion = *list.version;
    for (auto& entry : list.entries)
        dicPackagePath.TryAdd(*entry.res_path, std::move(*entry.res_md5));
    if (endCallBack) endCallBack();
}

void VersionMgr::GetLocalDownResVersion() {
    SetBar(0.33f);
    std::string path = DownloadConfig::downLoadPath() + "/" + versionFile;
    ResourceList list;
    if (plat::engine::FileExists(path)) {
        // The downloaded list is our own bookkeeping: when it cannot be read, a retry
        // would meet the same bytes forever. Drop it and start from no downloads; the
        // digest comparison below finds every good copy again and the next rewrite
        // records them.
        std::string problem;
        try {
            list = ResourceList::Parse(plat::engine::ReadFileText(path),
                                       ResourceList::Digest::Unchanged);
            if (!list.ok()) {
                problem = *list.error;
            } else if (list.version && !list.version->empty()) {
                std::string why;
                if (!VersionString::TryParse(*list.version, &why)) problem = "version line: " + why;
            }
        } catch (const std::exception& e) {
            problem = e.what();
        }
        if (!problem.empty()) {
            Debug::LogError("Read downloaded list error: " + path + " " + problem +
                            "; the list is dropped and every copy is checked by digest");
            std::error_code ec;
            std::filesystem::remove(path, ec);
            list = ResourceList{};
        }
    }
    dicDownLoadLocalPath.Clear();
    downLocalResVersion_ = list.version;
    for (auto& entry : list.entries)
        dicDownLoadLocalPath.TryAdd(*entry.res_path, std::move(*entry.res_md5));
    GetResEnd();
}

int VersionMgr::CompareStringVersions(const std::optional<std::string>& version1,
                                      const std::optional<std::string>& version2, const char* what1,
                                      const char* what2) {
    Debug::Log("VersionCompare version1:" + version1.value_or("") +
               " version2:" + version2.value_or(""));
    if (!version1) throw VersionFormatError(std::string("the ") + what1 + " has no version line");
    if (!version2) throw VersionFormatError(std::string("the ") + what2 + " has no version line");
    try {
        return VersionString::Compare(*version1, *version2);
    } catch (const VersionFormatError& e) {
        throw VersionFormatError(std::string("comparing the ") + what1 + " with the " + what2 +
                                 ": " + e.what());
    }
}

bool VersionMgr::CompareVersion() const {
    int cdnVsPackage = CompareStringVersions(downCdnResVersion_, packageResVersion_, "server list",
                                             "package list");
    if (!downLocalResVersion_ || downLocalResVersion_->empty()) return cdnVsPackage > 0;
    if (cdnVsPackage <= 0) return false;
    return CompareStringVersions(downCdnResVersion_, downLocalResVersion_, "server list",
                                 "downloaded list") > 0;
}

void VersionMgr::GetResEnd() {
    SetBar(0.36f);
    try {
        if (CompareVersion()) {
            CompareMd5Local();
        } else if (downLocalResVersion_ && !downLocalResVersion_->empty() &&
                   CompareStringVersions(packageResVersion_, downLocalResVersion_, "package list",
                                         "downloaded list") >= 0) {
            // The package caught up with the downloads: serve everything from it.
            dicDownLoadLocalPath.Clear();
            std::error_code ec;
            std::filesystem::remove(DownloadConfig::downLoadPath() + "/" + versionFile, ec);
            if (ec) Debug::LogError("Delete downloaded list error: " + ec.message());
        }
    } catch (const VersionFormatError& e) {
        Stop(Step::Lists, std::string("Version compare error: ") + e.what());
        return;
    }
    if (checkVersionEvent) checkVersionEvent(!listNeedUpdate_.empty());
}

void VersionMgr::CompareMd5Local() {
    SetBar(0.4f);
    listNeedUpdate_.clear();
    recordedCopies_.clear();
    if (listFile_.empty()) return;
    // The path of a downloaded copy: one buffer, the root kept, the path replaced.
    std::string local = DownloadConfig::downLoadPath() + "/";
    const size_t rootLength = local.size();
    auto localPath = [&](const std::string& path) -> const std::string& {
        local.resize(rootLength);
        local += path;
        return local;
    };
    // The package copy is current again: it serves, whatever an older download left.
    std::unordered_set<std::string> servedByPackage;
    for (const ResItem& e : listFile_) {
        const std::string& path = *e.res_path;
        const std::string& md5 = *e.res_md5;
        bool needUpdate = false;
        if (const std::string* package = dicPackagePath.Find(path)) {
            if (*package == md5) {
                if (dicDownLoadLocalPath.Contains(path)) servedByPackage.insert(path);
                continue;
            }
            if (plat::engine::FileExists(localPath(path))) {
                std::string digest = VersionHelper::GetMd5Val(local);
                if (Debug::EnableLog) {
                    Debug::Log(path);
                    Debug::Log("Down:" + digest + " res:" + md5 + " pack:" + *package);
                }
                if (digest == md5) {
                    dicDownLoadLocalPath.Set(path, md5);
                    recordedCopies_.push_back(local);
                    continue;
                }
                needUpdate = true;
            } else {
                if (Debug::EnableLog) {
                    Debug::Log(path);
                    Debug::Log("res:|" + md5 + "| pack:|" + *package + "|");
                }
                needUpdate = true;
            }
        } else if (plat::engine::FileExists(localPath(path)) &&
                   VersionHelper::GetMd5Val(local) == md5) {
            // A good copy of a file the package lacks: record it, so a copy stored by
            // a download that was cut short (no list written yet) is served and listed.
            if (const std::string* known = dicDownLoadLocalPath.Find(path); !known || *known != md5)
                dicDownLoadLocalPath.Set(path, md5);
            recordedCopies_.push_back(local);
        } else {
            needUpdate = true;
        }
        if (needUpdate) {
            if (Debug::EnableLog) Debug::Log("NeedUpdate:" + path);
            listNeedUpdate_.push_back(e);
        }
    }
    if (!servedByPackage.empty()) {
        // One rebuild instead of one removal per path: removals shift the table.
        Table kept;
        for (auto& [path, md5] : dicDownLoadLocalPath)
            if (!servedByPackage.count(path)) kept.TryAdd(path, md5);
        dicDownLoadLocalPath = std::move(kept);
    }
    Debug::Log(FormatText("listNeedUpdate Count:{0}", {std::to_string(listNeedUpdate_.size())}));
}

// ---------------------------------------------------------------------------
// The download
// ---------------------------------------------------------------------------

void VersionMgr::DownLoadFiles(std::function<void(float)> progress, std::function<void()> event) {
    SetBar(0.4f);
    if (listNeedUpdate_.empty()) {
        isDone = true;
        if (event) event();
        return;
    }
    downLoadProgress = std::move(progress);
    downLoadEvent = std::move(event);
    stopped_ = Step::None;
    retry_.Reset();
    DownloadUpdateFiles(_downloadIndex);
}

void VersionMgr::DownloadUpdateFiles(int32_t index, float delay) {
    const auto n = static_cast<int32_t>(listNeedUpdate_.size());
    SetBar(static_cast<float>(index) * 0.2f / static_cast<float>(n) + 0.4f);
    if (index < n) {
        const ResItem& e = listNeedUpdate_[static_cast<size_t>(index)];
        Debug::Log("Begin download update files " + e.res_url.value_or(""));
        m_DownloadMgr->Download(
            e.res_url.value_or(""),
            [this](WebRequest* webRequest) { OnUpdateFileDownloadFinised(webRequest); }, delay);
        return;
    }
    // The files were stored without a flush each (a process crash still leaves the old
    // or the new file: the rename is atomic). The list is what makes a copy trusted
    // without a digest, so every file is flushed before the list names it; a power loss
    // before this point may leave a copy empty or stale, but no list vouches for it and
    // the next check digests it and fetches it again. Files stored by an earlier call
    // that was stopped are among them too, so the whole set is flushed, and so are the
    // copies the comparison recorded (stored by a run that may have been cut short).
    std::vector<std::string> stored = recordedCopies_;
    stored.reserve(stored.size() + listNeedUpdate_.size());
    for (const ResItem& e : listNeedUpdate_)
        stored.push_back(FormatText("{0}/{1}", {DownloadConfig::downLoadPath(), *e.res_path}));
    std::string error;
    if (!plat::engine::SyncFiles(stored, &error)) {
        Stop(Step::Download, "write download file to disk exception " + error);
        return;
    }
    for (const ResItem& e : listNeedUpdate_) dicDownLoadLocalPath.Set(*e.res_path, *e.res_md5);
    if (!WriteDownloadedList()) return;
    isDone = true;
    if (downLoadProgress) downLoadProgress(1.0f);
    if (downLoadEvent) downLoadEvent();
}

void VersionMgr::OnUpdateFileDownloadFinised(WebRequest* webRequest) {
    if (!webRequest) {
        const DownloadMgr::Failure& f = m_DownloadMgr->lastFailure();
        RetryCurrentFile("the download failed: " + f.error, {f.status, f.retryAfter});
        return;
    }
    Debug::Log(webRequest->url());
    const ResItem& e = listNeedUpdate_[static_cast<size_t>(_downloadIndex)];
    const std::vector<uint8_t>& bytes = webRequest->bytes();
    std::string digest = DownloadedFile::Md5Hex(*webRequest);
    if (digest != *e.res_md5) {
        Debug::Log("Download md5 mismatch " + *e.res_path + " got:" + digest +
                   " res:" + *e.res_md5);
        RetryCurrentFile("the received bytes do not have the listed digest");
        return;
    }
    std::string path = FormatText("{0}/{1}", {DownloadConfig::downLoadPath(), *e.res_path});
    Debug::Log(path);
    // Flushed with the rest before the downloaded list is written.
    if (!DownloadedFile::Store(path, bytes, plat::engine::Durability::Deferred)) {
        Stop(Step::Download, {});  // the writer logged why
        return;
    }
    retry_.OnSuccess();
    ++_downloadIndex;
    DownloadUpdateFiles(_downloadIndex);
}

void VersionMgr::RetryCurrentFile(const std::string& reason, const AttemptFailure& failure) {
    const ResItem& e = listNeedUpdate_[static_cast<size_t>(_downloadIndex)];
    std::optional<float> wait = retry_.OnFailure(failure);
    if (!wait && !RetryPolicy::IsRetryable(failure.status)) {
        // Asking again would get the same answer: the panel at once.
        Stop(Step::Download, FormatText("Download of {0} refused ({1}); not retried",
                                        {*e.res_path, reason}));
        return;
    }
    if (!wait) {
        Stop(Step::Download, FormatText("Download of {0} failed {1} times ({2}); stopped",
                                        {*e.res_path, std::to_string(retry_.failures()), reason}));
        return;
    }
    Debug::Log(FormatText("Retry download of {0} in {1} s",
                          {*e.res_path, plat::engine::FormatFloat(*wait)}));
    DownloadUpdateFiles(_downloadIndex, *wait);
}

bool VersionMgr::WriteDownloadedList() {
    std::string text =
        ResourceList::WriteMap(downCdnResVersion_.value_or(""), dicDownLoadLocalPath);
    std::string path = DownloadConfig::downLoadPath() + "/" + versionFile;
    std::string error;
    if (!plat::engine::WriteFileAtomic(path, text, &error)) {
        Stop(Step::Download, "write download file to disk exception " + error);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The asset step
// ---------------------------------------------------------------------------

void VersionMgr::LoadAllAsset(std::function<void()> end) {
    loadEnd = std::move(end);
    m_DownloadMgr->StartCoroutine(LoadAllAsset());
}

plat::engine::FrameTask VersionMgr::LoadAllAsset() {
    for (const ResItem& e : listFile_)
        if (!dicDownLoadPath.Contains(*e.res_path)) dicDownLoadPath.TryAdd(*e.res_path, *e.res_md5);
    if (auto& hook = InitAotHook()) hook();
    co_await plat::engine::NextFrame{};
    if (loadEnd) loadEnd();
}

}  // namespace Game
