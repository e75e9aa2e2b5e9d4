#include "World.h"

#include <stdexcept>
#include <utility>

#include "Net.h"
#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "launch/LauncherScene.h"
#include "launch/Loading.h"
#include "launch/ShellContext.h"
#include "net/NetUrl.h"
#include "packer/PackageWriter.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Ui.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "versioning/VersionMgr.h"

namespace bench {

std::string ListText(const std::string& version,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string s = "version," + version + "\n";
    for (const auto& [path, md5] : entries) s += path + "," + md5 + "\n";
    return s;
}

std::string WritePackage(const fs::path& zip, const std::string& listText) {
    // The list stays beside the zip under the zip's full name, app.apk giving app.apk-Version.txt,
    // so packages in one folder don't overwrite each other's list.
    fs::path list = zip.parent_path() / (zip.filename().string() + "-Version.txt");
    WriteFile(list, listText);
    packer::WritePackage(zip, {{"assets/VersionFile/Version.txt", list}});
    return "jar:file://" + zip.string() + "!/assets";
}

std::vector<std::pair<std::string, std::string>> WriteRelease(const fs::path& dir,
                                                              const std::string& version, int count,
                                                              uint64_t size,
                                                              const std::string& prefix,
                                                              uint64_t seed) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < count; ++i) {
        std::string name = prefix + std::to_string(i) + ".ab";
        // Every file gets its own seed: seed 10 with count 3 uses 10, 11 and 12.
        std::string bytes = RandomBytes(size, seed + static_cast<uint64_t>(i));
        WriteFile(dir / name, bytes);
        entries.emplace_back(name, Md5Hex(bytes));
    }
    // Written last, so whoever reads the new list finds its files already in place.
    ReplaceFile(dir / "Version.txt", ListText(version, entries));
    return entries;
}

void ReplaceFile(const fs::path& path, const std::string& text) {
    fs::path tmp = path;
    // Appends to the file name, Version.txt becoming Version.txt.new, which keeps both names in
    // one directory; a rename across file systems would fail.
    tmp += ".new";
    WriteFile(tmp, text);
    fs::rename(tmp, path);
}

World::World(const fs::path& dataDir, const std::string& packageDir,
             const std::string& serverBase) {
    using namespace plat::engine;
    RegisterUiComponents();
    Game::Loading::RegisterType();
    Game::ShellContext::Process().ResetForTests();
    Game::GameDefine::OverrideServerUrls(serverBase, serverBase + "/test");
    // No hot-update code here: the asset step is not what these rows measure.
    Game::VersionMgr::InitAotHook() = [] {};

    fs::create_directories(dataDir);
    engine_ = RealClockEngine(dataDir, packageDir);

    // The launcher's loading screen.
    loading_ = engine_->Instantiate(Game::LoadingScreenTemplate())->GetComponent<Game::Loading>();
    loading_->SetProgressListener([this](float) { barFrames_.push_back(engine_->FrameCount()); });
    netError_ = loading_->controls().netError;

    java_ = std::make_shared<plat::java::FakeJavaSide>();
    java_->Answer("getClientInfo",
                  std::optional<std::string>(R"({"version_name":"1.0.2","channel_name":"bench"})"));
    java_->Answer("getNgister", std::optional<std::string>("bench-ngister"));
    SDK::SdkMgr::SetBackend(java_);
    engine_->CreateObject("QelUnityManager")->AddComponent<SDK::SdkMono>();
    SDK::SdkMgr::Instance().Init();

    // Registered as the running controller, its own launch not started.
    GameObject* launcher = engine_->CreateObject("Launcher");
    launcher->SetActive(false);
    entry_ = launcher->AddComponent<Game::GameEntry>();
    entry_->_Loading = loading_;
    entry_->netUrl = std::make_shared<Kavri::Url::NetUrl>();
    entry_->netUrl->Init();
    Game::GameEntry::instance = entry_;
    engine_->TickRealtime();
}

World::~World() {
    mgr_.reset();
    Game::GameEntry::instance = nullptr;
    engine_.reset();
    Game::ShellContext::Process().ResetForTests();
}

Game::VersionMgr& World::NewManager() {
    // Destroys the old manager before the new one is constructed; assignment alone would let the
    // two overlap. References from an earlier call dangle after this.
    mgr_.reset();
    mgr_ = std::make_unique<Game::VersionMgr>();
    return *mgr_;
}

std::vector<int64_t> World::TakeBarFrames() {
    return std::exchange(barFrames_, {});
}

bool World::PanelShown() const {
    return netError_->activeSelf();
}

void World::Tick(int fps, const std::function<bool()>& done, FrameStats* stats) {
    auto until = [&] {
        // Tested before done(), so a visible panel throws even if the callback has already run.
        if (PanelShown()) throw std::runtime_error("the network-error panel was shown");
        return done();
    };
    if (fps > 0)
        TickAt(*engine_, fps, until, 120, stats);
    else
        TickFlatOut(*engine_, until, 120, stats);
}

bool World::Check(FrameStats* stats) {
    // Empty means no answer yet, which keeps a false answer from looking like a check still
    // running.
    std::optional<bool> result;
    mgr_->StartCheckVersion([&](bool r) { result = r; });
    Tick(
        0, [&] { return result.has_value(); }, stats);
    return *result;
}

int64_t World::Download(int fps, FrameStats* stats) {
    bool ended = false;
    // Read before the call, so a callback that fires inside DownLoadFiles counts as 0 frames.
    // Starting at frame 40 and ending at 52 returns 12.
    int64_t start = engine_->FrameCount(), end = 0;
    mgr_->DownLoadFiles({}, [&] {
        ended = true;
        end = engine_->FrameCount();
    });
    Tick(
        fps, [&] { return ended; }, stats);
    return end - start;
}

bool World::DownloadUntilPanel() {
    bool ended = false;
    mgr_->DownLoadFiles({}, [&] { ended = true; });
    // Bypasses Tick, which would throw on the panel that is an expected outcome here.
    TickFlatOut(*engine_, [&] { return ended || PanelShown(); });
    return ended;
}

}  // namespace bench
