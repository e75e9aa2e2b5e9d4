#include "versioning/VersionMgr.h"

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "versioning/LaunchFailure.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/http/PartialFiles.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadedFile.h"
#include "versioning/HotCodeLoadError.h"
#include "versioning/LaunchHost.h"
#include "versioning/VersionDecision.h"
#include "versioning/VersionString.h"
#include "versioning/VersioningContext.h"

namespace Game {

std::function<void()>& VersionMgr::InitAotHook() {
    return VersioningContext::Process().initAot;
}

std::function<bool(const std::string& path)>& VersionMgr::OnDemandListHook() {
    return VersioningContext::Process().onDemandList;
}

// One frame task (or runner callback) of the manager. Its destructor runs when the
// task ends; a task that its host's destruction ended while it waited (a scene change,
// a script) is reported once, so the step can be retried instead of waiting forever.
struct VersionMgr::InFlight : StepWatch {
    std::weak_ptr<VersionMgr*> owner;
    plat::engine::ComponentRef<DownloadMgr> host;
    Step step;
    std::string what;
    uint64_t run;
    InFlight(VersionMgr& mgr, Step step, std::string what, bool tracked = true)
        : owner(mgr.alive_), host(tracked ? mgr.m_DownloadMgr : nullptr), step(step),
          what(std::move(what)), run(mgr.run_) {}
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() override {
        auto mgr = owner.lock();
        if (done || !mgr || !*mgr || host.Get() || !host.WasSet()) return;
        auto* engine = plat::engine::Engine::TryCurrent();
        if (!engine || engine->shuttingDown() || (*mgr)->run_ != run) return;
        (*mgr)->HostLost(step, what);
    }
};

struct VersionMgr::Context final : StepContext {
    explicit Context(VersionMgr& mgr) : mgr(mgr) {}
    plat::engine::Component& Host() override { return mgr.Host(); }
    std::unique_ptr<StepWatch> Watch(Step step, std::string what, bool tracked) override {
        return std::make_unique<InFlight>(mgr, step, std::move(what), tracked);
    }
    void Fail(StepFailure failure) override { mgr.Fail(failure); }
    void SetBar(float value) override { mgr.SetBar(value); }
    bool HostLive() const override { return mgr.m_DownloadMgr.Get() != nullptr; }
    double FrameWaitBudget() const override { return mgr.versioning_.frameWaitBudget; }
    VersioningContext& Versioning() override { return mgr.versioning_; }
    std::function<bool()> Live() override {
        return [alive = std::weak_ptr<VersionMgr*>(mgr.alive_), run = mgr.run_] {
            auto live = alive.lock();
            return live && *live && (*live)->run_ == run;
        };
    }
    VersionMgr& mgr;
};

template <typename F>
auto VersionMgr::Guarded(F f) {
    return Guard(*context_, std::move(f));
}

VersionMgr::VersionMgr() : VersionMgr(VersioningContext::Process()) {}

VersionMgr::VersionMgr(VersioningContext& versioning)
    : versioning_(versioning),
      alive_(std::make_shared<VersionMgr*>(this)), context_(std::make_unique<Context>(*this)),
      query_(*context_), lists_(*context_, dicPackagePath, dicDownLoadLocalPath),
      download_(*context_, lists_, dicDownLoadLocalPath),
      copies_(*context_, lists_, dicDownLoadLocalPath, download_.flusher()), obsolete_(*context_) {
    instance = this;
    Host();
}

VersionMgr::~VersionMgr() {
    // The windows store files from threads of their own into the flusher: they end first.
    download_.Cancel();
    EndRemoval();
    *alive_ = nullptr;
    if (instance == this) instance = nullptr;
    // The host's frame tasks and download callbacks refer to this manager.
    if (auto host = hostObject_.lock(); host && !host->destroyed()) {
        if (auto* engine = plat::engine::Engine::TryCurrent()) engine->Destroy(host.get());
    }
}

DownloadMgr* VersionMgr::downloadMgr() const {
    return m_DownloadMgr.Get();
}

DownloadMgr& VersionMgr::Host() {
    if (DownloadMgr* live = m_DownloadMgr.Get()) return *live;
    const bool replaced = m_DownloadMgr.WasSet();
    // The old object may still stand with its component removed by a script.
    if (auto old = hostObject_.lock(); old && !old->destroyed()) {
        if (auto* engine = plat::engine::Engine::TryCurrent()) engine->Destroy(old.get());
    }
    plat::engine::GameObject* host = plat::engine::Engine::Current().CreateObject("DownloadMgr");
    hostObject_ = host->Weak();
    DownloadMgr* mgr = host->AddComponent<DownloadMgr>();
    mgr->SetBodyDigest(true);  // every download is checked against its list digest
    m_DownloadMgr = mgr;
    if (replaced) Debug::Log("VersionMgr: its scene object DownloadMgr was gone; a new one hosts it");
    return *mgr;
}

void VersionMgr::HostLost(Step step, const std::string& what) {
    Fail(StepFailure::Line(step,
                           "VersionMgr: " + what +
                               " ended unfinished: its scene object DownloadMgr was destroyed; "
                               "the retry runs it again",
                           StepFailure::Halt::Wait));
}

bool VersionMgr::CheckFileIsInVersionFile(const std::string& path) const {
    return dicDownLoadLocalPath.Contains(path);
}

bool VersionMgr::NamesPath(const std::string& path) const {
    return dicDownLoadPath.Contains(path) || dicPackagePath.Contains(path) ||
           dicDownLoadLocalPath.Contains(path);
}

// ---------------------------------------------------------------------------
// Loading screen
// ---------------------------------------------------------------------------

void VersionMgr::SetBar(float value) const {
    if (auto* launch = LaunchHost::Current()) launch->ShowProgress(value);
}

void VersionMgr::ShowError() const {
    if (auto* launch = LaunchHost::Current()) launch->ShowNetworkError();
}

void VersionMgr::Fail(const StepFailure& failure) {
    if (failure.cause) LaunchFailures::Record(failure.cause->kind, failure.cause->detail);
    if (!failure.line.empty()) Debug::LogError(failure.line);
    if (failure.halt == StepFailure::Halt::None) return;
    stopped_ = failure.step;
    if (failure.halt == StepFailure::Halt::Panel) ShowError();
}


bool VersionMgr::Resume() {
    Step step = std::exchange(stopped_, Step::None);
    switch (step) {
        case Step::None:
            return false;
        case Step::Query:
            RunCheck();
            return true;
        case Step::Lists:
            // From the signed query on: the download base may be what was wrong, and only
            // a new answer of the update server can mend it. Each list step replaces its
            // own table, so nothing is met twice.
            ++run_;
            SetBar(0.2f);
            QueryVersion();
            return true;
        case Step::Download:
            // The server list this download works from may be stale (the release changed
            // or was removed): only a new check can tell. Stored copies are kept; its
            // digest comparison finds them. The download then goes on with its own
            // callbacks, not through the check's.
            resumeDownload_ = true;
            RunCheck();
            return true;
        case Step::Assets:
            if (codeLoaded_) {
                // The code is in; only the end of the step was lost.
                if (loadEnd) loadEnd();
                return true;
            }
            // A new check takes a release published meanwhile; the asset step it leads to
            // fetches a damaged copy again.
            RunCheck();
            return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------

void VersionMgr::StartCheckVersion(std::function<void(bool)> versionCheckEvent) {
    checkVersionEvent = std::move(versionCheckEvent);
    resumeDownload_ = false;
    RunCheck();
    Debug::Log("CheckResVersion");
}

void VersionMgr::ResetDownloadState() {
    // Every check starts from nothing fetched: what a former check left (its index,
    // its files to fetch) belongs to another server list.
    ++run_;
    _downloadIndex = 0;
    copies_.Reset();
    if (!resumeDownload_) {
        downLoadEvent = {};
        downLoadProgress = {};
    }
    // The asset step meets damaged copies again, against this check's server list.
    download_.Reset();
    codeLoaded_ = false;
}

void VersionMgr::RunCheck() {
    // A new check may store files again where the removal works.
    EndRemoval();
    isDone = false;
    stopped_ = Step::None;
    ResetDownloadState();
    if (!swept_) {
        // A killed write leaves its temporary file, a broken transfer its partial download;
        // nothing else ever removes them. The walk only looks (other writers are at work
        // meanwhile, the preference store among them); the check removes once the lists
        // are read, before this manager writes anything there.
        swept_ = true;
        auto walk = [dir = DownloadConfig::downLoadPath()] {
            return plat::http::FindLeftovers(dir);
        };
        try {
            leftovers_ = std::async(std::launch::async, walk);
        } catch (const std::system_error&) {  // no thread to be had: walk here
            std::promise<DownloadedFile::Leftovers> here;
            here.set_value(walk());
            leftovers_ = here.get_future();
        }
    }
    if (!GameDefine::isVersion) {
        TakeLeftovers();  // no lists to wait for
        if (checkVersionEvent) checkVersionEvent(false);
    } else {
        SetBar(0.2f);
        QueryVersion();
    }
}

std::string VersionMgr::GetVersionUrl() const {
    return VersionQuery::Url();
}

void VersionMgr::QueryVersion() {
    query_.Start(Guarded([this](const std::string& base) {
        GameDefine::ResURL = base;
        FetchServerList();
    }));
}

plat::engine::FrameTask VersionMgr::SendGet(std::string url, TextCallback callBack, bool isHead) {
    return query_.Send(std::move(url), std::move(callBack), isHead, Step::None);
}

plat::engine::FrameTask VersionMgr::SendGetRes(std::string url, TextCallback callBack,
                                               bool isHead) {
    return lists_.FetchText(std::move(url), std::move(callBack), isHead);
}

void VersionMgr::FetchServerList() {
    lists_.Start([this] { GetResEnd(); });
}

void VersionMgr::TakeLeftovers() {
    if (!leftovers_.valid()) return;
    DownloadedFile::Leftovers found;
    try {
        found = leftovers_.get();
    } catch (const std::exception& e) {
        Debug::LogError(std::string("Sweep of interrupted downloads error: ") + e.what());
        return;
    }
    DownloadedFile::RemoveTemporaries(found.temporaries);
    SweepPartials(std::move(found.partials));
}

void VersionMgr::SweepPartials(std::vector<DownloadedFile::Partial> partials) {
    if (partials.empty()) return;
    // The server list's digest for each partial's path (one pass over the list).
    std::unordered_map<std::string_view, const std::string*> listed;
    for (const auto& p : partials) listed.emplace(p.target, nullptr);
    for (const ResItem& e : lists_.listFile())
        if (auto it = listed.find(*e.res_path); it != listed.end()) it->second = &*e.res_md5;
    std::vector<DownloadedFile::Partial> unclaimed;
    for (auto& p : partials) {
        const std::string* current = listed.at(p.target);
        const bool updateList = current || dicPackagePath.Contains(p.target) ||
                                dicDownLoadLocalPath.Contains(p.target);
        if (!updateList)
            unclaimed.push_back(std::move(p));  // perhaps the on-demand list's
        else if (!current || *current != p.md5)
            DownloadedFile::RemovePartial(p);
    }
    DownloadedFile::KeepUnclaimedPartials(std::move(unclaimed));
}

void VersionMgr::GetResEnd() {
    SetBar(0.36f);
    TakeLeftovers();
    // Which copies are compared; the comparison itself runs once their digests are in.
    std::optional<bool> compareUnvouched;
    try {
        if (auto failure = lists_.KeepVersionFloor()) {
            Fail(*failure);
            return;
        }
        switch (DecideVersions(lists_.serverVersion(), lists_.packageVersion(),
                               lists_.downloadedVersion())) {
            case VersionAction::CompareAll:
                compareUnvouched = false;
                break;
            case VersionAction::CompareUnvouched:
                compareUnvouched = true;
                break;
            case VersionAction::PackageServes: {
                // The package caught up with the downloads: serve everything from it.
                dicDownLoadLocalPath.Clear();
                std::string error;
                if (!lists_.DeleteDownloadedList(&error))
                    Debug::LogError("Delete downloaded list error: " + error);
                else
                    RemoveObsoleteCopies();  // no list vouches for them any more
                break;
            }
            case VersionAction::ServerOlder:
                // What was downloaded is one whole release: nothing of the older one joins
                // it and its list stays as it is. Going back takes a release with a higher
                // version.
                Debug::Log("The server offers an older release (" +
                           lists_.serverVersion().value_or("") + ") than the downloaded one (" +
                           lists_.downloadedVersion().value_or("") +
                           "); the downloaded release stays in use");
                break;
            case VersionAction::Nothing:
                break;
        }
    } catch (const VersionFormatError& e) {
        Fail(StepFailure::Of(Step::Lists, FailureKind::ServerContent, e.what(),
                             std::string("Version compare error: ") + e.what()));
        return;
    }
    if (!compareUnvouched) {
        EndCheck(false, false);
        return;
    }
    if (!*compareUnvouched) SetBar(0.4f);
    const bool all = !*compareUnvouched;
    copies_.Start(*compareUnvouched, [this, all] { EndCheck(true, all); });
}

bool VersionMgr::ServesSignedRelease() const {
    return lists_.ServesSignedRelease();
}

std::optional<std::string> VersionMgr::SignedListRefuses(const std::string& path,
                                                         const std::string& md5) const {
    return lists_.SignedListRefuses(path, md5);
}

void VersionMgr::EndCheck(bool compared, bool compareAll) {
    if (std::exchange(resumeDownload_, false)) {
        // A stopped download asked the server again: fetch what this check found.
        if (!compared) {
            // The server no longer offers anything newer: nothing of this update is left.
            Finish();
            return;
        }
        DownloadUpdateFiles(0);
        return;
    }
    if (compared && copies_.toFetch().empty()) {
        copies_.Record(compareAll, [this](bool released) {
            if (released) RemoveObsoleteCopies();  // the update completed without a download
            if (checkVersionEvent) checkVersionEvent(!copies_.toFetch().empty());
        });
        return;
    }
    if (checkVersionEvent) checkVersionEvent(!copies_.toFetch().empty());
}

// ---------------------------------------------------------------------------
// The download
// ---------------------------------------------------------------------------

void VersionMgr::DownLoadFiles(std::function<void(float)> progress, std::function<void()> event) {
    SetBar(0.4f);
    if (copies_.toFetch().empty()) {
        isDone = true;
        if (event) event();
        return;
    }
    downLoadProgress = std::move(progress);
    downLoadEvent = std::move(event);
    stopped_ = Step::None;
    download_.retry().Reset();
    DownloadUpdateFiles(_downloadIndex);
}

void VersionMgr::DownloadUpdateFiles(int32_t index) {
    UpdateDownload::Events events;
    events.stored = [this](size_t) {
        ++_downloadIndex;
        const auto n = static_cast<int32_t>(copies_.toFetch().size());
        SetBar(static_cast<float>(_downloadIndex) * 0.2f / static_cast<float>(n) + 0.4f);
    };
    events.listed = [this] {
        copies_.Listed();
        RemoveObsoleteCopies();
        Finish();
    };
    download_.Start(copies_.toFetch(), copies_.recorded(), static_cast<size_t>(std::max(0, index)),
                    std::move(events));
}

double& VersionMgr::FrameWaitBudget() {
    return VersioningContext::Process().frameWaitBudget;
}

void VersionMgr::Finish() {
    isDone = true;
    if (downLoadProgress) downLoadProgress(1.0f);
    if (downLoadEvent) downLoadEvent();
}

DownloadWindow::Bytes VersionMgr::downloadBytes() const {
    return download_.bytes();
}

VersionMgr::DamagedCopy VersionMgr::ReportDamagedCopy(const std::string& path,
                                                      const std::string& why) {
    return download_.ReportDamaged(path, why);
}

bool VersionMgr::FetchingAgain() const {
    return download_.FetchingAgain();
}

void VersionMgr::RemoveObsoleteCopies() {
    obsolete_.Remove(lists_, dicDownLoadLocalPath, versioning_.onDemandList);
}

void VersionMgr::EndRemoval() {
    obsolete_.End();
}

// ---------------------------------------------------------------------------
// The asset step
// ---------------------------------------------------------------------------

void VersionMgr::LoadAllAsset(std::function<void()> end) {
    loadEnd = std::move(end);
    DownloadMgr& host = Host();
    host.StartCoroutine(LoadAllAsset());
}

plat::engine::FrameTask VersionMgr::LoadAllAsset() {
    InFlight inFlight(*this, Step::Assets, "the asset step");
    const uint64_t run = run_;
    for (const ResItem& e : lists_.listFile())
        if (!dicDownLoadPath.Contains(*e.res_path)) dicDownLoadPath.TryAdd(*e.res_path, *e.res_md5);
    codeLoaded_ = false;
    download_.BeginAssetStep();
    for (;;) {
        // Why the code did not load (already logged and shown when `shown`).
        std::optional<std::string> failure;
        bool shown = false;
        download_.SetInAssetStep(true);
        try {
            if (auto& hook = versioning_.initAot) hook();
        } catch (const HotCodeLoadError& e) {
            // The loader logged each fault and showed the panel, unless it only waits for
            // damaged copies fetched again.
            failure = e.what();
            shown = true;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        download_.SetInAssetStep(false);
        const bool refetch = download_.FetchingAgain() || download_.refetchError();
        if (!failure) {
            download_.StartRefetch();  // a copy the code did not need: fetched while the launch goes on
            break;
        }
        if (!refetch) {
            if (shown) {
                // Its retry comes here again.
                Fail(StepFailure::Line(Step::Assets, "", StepFailure::Halt::Wait));
            } else {
                Fail(StepFailure::Of(Step::Assets, FailureKind::HotCode, *failure,
                                     "LoadAllAsset: the hot-update code is not loaded: " + *failure));
            }
            co_return;
        }
        // Copies of this release were damaged: they are fetched again, then the code is
        // loaded again from them; the package's older files never stand in.
        download_.StartRefetch();
        while (download_.Refetching() && run_ == run) co_await plat::engine::NextFrame{};
        if (run_ != run) co_return;
        if (download_.refetchError()) {
            Fail(StepFailure::Line(Step::Assets, *download_.refetchError()));
            co_return;
        }
    }
    codeLoaded_ = true;
    co_await plat::engine::NextFrame{};
    if (loadEnd) loadEnd();
}

}  // namespace Game
