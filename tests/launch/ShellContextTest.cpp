// The one reset of the shell's process state: every piece a test (or the game's code)
// can change is back to what a new process has.
#include "launch/ShellContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ShellTest.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "bundles/AssetbundleLoader.h"
#include "bundles/AssetbundleLoaderDown.h"
#include "hot/HotDllMgr.h"
#include "launch/GameEntry.h"
#include "net/NetUrl.h"
#include "platform/engine/Asset.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkMgr.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadWindow.h"
#include "versioning/LaunchFailure.h"
#include "versioning/LaunchHost.h"
#include "versioning/RetryPolicy.h"
#include "versioning/VersionConfig.h"
#include "versioning/VersionMgr.h"
#include "versioning/VersioningContext.h"

namespace Game {
namespace {

using AssetBundleFramework::AssetbundleLoader;
using AssetBundleFramework::AssetbundleLoaderDown;

// One piece of process state: how a test changes it, and what it reads as.
struct Piece {
    // Names the row in a failure message, since the checks run in loops and one source line stands
    // for many pieces.
    const char* name;
    // Has to leave a value that differs from a new process's, or the check after the change fails.
    std::function<void()> change;
    // Gives text for flags, numbers and paths alike, so one comparison serves them all. It runs
    // three times per row: before the change, after it and after the reset.
    std::function<std::string()> read;
};

// Lets a flag be joined with other text in one reading. The settings row reads "yes2.0" once
// changed, so it covers two fields at once.
std::string Yes(bool b) {
    return b ? "yes" : "no";
}

class ShellContextTest : public ShellTest {
protected:
    // Is built before the test body runs, because the body creates an object on it at once.
    plat::engine::Engine engine;
};

TEST_F(ShellContextTest, ResetPutsEveryPieceBackToANewProcesssState) {
    // Created before the first readings, so that adding the component is part of the baseline. The
    // "running controller" row captures this pointer and only its change step makes it the current
    // instance.
    GameEntry* entry = engine.CreateObject("Launcher")->AddComponent<GameEntry>();
    // One row per piece of state. A new piece needs a change whose effect its own read can show;
    // the loops below need no edit.
    const std::vector<Piece> pieces = {
        {"settings", [] { GameDefine::isExit = true; GameDefine::resVersion = "2.0"; },
         [] { return Yes(GameDefine::isExit) + GameDefine::resVersion; }},
        {"server addresses", [] { GameDefine::OverrideServerUrls("http://a", "http://b"); },
         [] { return GameDefine::ServerURL(); }},
        {"log switch", [] { Debug::EnableLog = true; }, [] { return Yes(Debug::EnableLog); }},
        {"bridge backend",
         [] { SDK::SdkMgr::SetBackend(std::make_shared<plat::java::FakeJavaSide>()); },
         [] {
             // There is no getter for the backend here, so the reading is taken from how Init
             // fails.
             try {
                 // The order of the handlers matters: std::logic_error derives from
                 // std::exception, so it has to be caught first. Any other standard exception
                 // means a backend was there and failed later, which still reads as "backend".
                 SDK::SdkMgr::Instance().Init();
             } catch (const std::logic_error&) {
                 return std::string("no backend");
             } catch (const std::exception&) {
             }
             return std::string("backend");
         }},
        {"signing clock",
         [] {
             // The clock is fixed at 5 and then corrected to 1005, which makes the offset 1000.
             Kavri::Url::NetUrl::SetClockForTests([] { return int64_t{5}; });
             Kavri::Url::NetUrl::CorrectClock(1005);
         },
         [] {
             // Reads both halves of the clock state. After the change it gives "1000no", as 1005
             // is below 1000000; a system clock gives "yes" there, so a fixed clock that outlived
             // the reset would show even with the offset cleared.
             return std::to_string(Kavri::Url::NetUrl::ClockOffset()) +
                    Yes(Kavri::Url::NetUrl::NowSeconds() > 1000000);
         }},
        {"download settings", [] { DownloadWindow::DefaultSettings().concurrency = 3; },
         [] { return std::to_string(DownloadWindow::DefaultSettings().concurrency); }},
        {"retry settings", [] { RetryPolicy::DefaultSettings().maxFailures = 1; },
         [] { return std::to_string(RetryPolicy().settings().maxFailures); }},
        {"frame wait budget", [] { VersionMgr::FrameWaitBudget() = 30; },
         [] { return std::to_string(VersionMgr::FrameWaitBudget()); }},
        {"hot-update loader hook", [] { VersionMgr::InitAotHook() = [] {}; },
         [] { return Yes(bool(VersionMgr::InitAotHook())); }},
        {"on-demand list hook",
         [] { VersionMgr::OnDemandListHook() = [](const std::string&) { return true; }; },
         [] { return Yes(bool(VersionMgr::OnDemandListHook())); }},
        {"download folder", [] { DownloadConfig::downLoadPath() = "/elsewhere"; },
         [] { return DownloadConfig::downLoadPath(); }},
        {"launch failure", [] { LaunchFailures::Record(FailureKind::Network, "down"); },
         [] { return Yes(LaunchFailures::Current().has_value()); }},
        {"failure observer", [] { LaunchFailures::SetObserver([](const LaunchFailure&) {}); },
         [] { return Yes(bool(ShellContext::Process().versioning.failureObserver)); }},
        {"version texts", [] { VersionConfig::res_version = "9.9.9"; },
         [] { return VersionConfig::res_version; }},
        {"packaged loader", [] { AssetbundleLoader::ROOT_PATH() = "/elsewhere"; },
         [] { return AssetbundleLoader::ROOT_PATH(); }},
        {"on-demand loader", [] { AssetbundleLoaderDown::Download_Path() = "/elsewhere"; },
         [] { return AssetbundleLoaderDown::Download_Path(); }},
        {"atlas handlers",
         [] { plat::engine::SpriteAtlas::AddAtlasRequestedHandler([](auto&&...) {}); },
         [] { return std::to_string(plat::engine::SpriteAtlas::AtlasRequestedHandlerCount()); }},
        {"hot-update modules",
         [] { Kavri::Hot::HotDllMgr::AOTMetaAssemblyNames().push_back("Extra.dll"); },
         [] { return std::to_string(Kavri::Hot::HotDllMgr::AOTMetaAssemblyNames().size()); }},
        {"running controller", [entry] { GameEntry::instance = entry; },
         [] { return Yes(LaunchHost::Current() != nullptr); }},
        {"kept managers",
         [] { ShellContext::Process().keptManagers.push_back(std::make_shared<int>(1)); },
         [] { return std::to_string(ShellContext::Process().keptManagers.size()); }},
    };
    // The whole baseline is read before the first change, so no row's change can leak into another
    // row's expected value.
    std::vector<std::string> fresh;
    for (const Piece& p : pieces) fresh.push_back(p.read());
    for (const Piece& p : pieces) {
        p.change();
        // The index comes from the element's address, which works because the loop takes
        // references into a contiguous vector; a copy would break it. Without this check, a change
        // that had no effect would let the comparison after the reset pass for nothing.
        EXPECT_NE(p.read(), fresh[&p - pieces.data()]) << p.name << " did not change";
    }
    // Called once with every row changed, so the reset has to cope with all of them together.
    ShellContext::Process().ResetForTests();
    for (const Piece& p : pieces) EXPECT_EQ(p.read(), fresh[&p - pieces.data()]) << p.name;
    // What may be set once per process may be set again.
    EXPECT_NO_THROW(GameDefine::OverrideServerUrls("http://c", "http://d"));
}

}  // namespace
}  // namespace Game
