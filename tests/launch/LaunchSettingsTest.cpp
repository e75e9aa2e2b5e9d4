// The launch's registration applies the build's settings to the pieces below it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "BuildSettings.h"
#include "ShellTest.h"
#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "platform/engine/HashPool.h"
#include "platform/http/HttpSettings.h"
#include "platform/script/ScriptRuntime.h"
#include "versioning/DownloadWindow.h"

namespace Game {
namespace {

using LaunchSettingsTest = ShellTest;

// The build's transfer and script limits (settings file -> BuildSettings.h) are the
// process's settings once the launch is registered, whatever they were before.
TEST_F(LaunchSettingsTest, TheBuildsTransferAndScriptLimitsApplyWhenTheLaunchIsRegistered) {
    const plat::script::ScriptLimits saved = plat::script::ScriptRuntime::DefaultLimits();
    DownloadWindow::DefaultSettings().concurrency = 99;
    DownloadWindow::DefaultSettings().lookahead = 999;
    plat::script::ScriptRuntime::SetDefaultLimits({size_t{1} << 20, 1000});
    plat::http::HttpSettings http;
    http.storageReserveBytes = 1;
    plat::http::HttpSettings::Set(http);
    const bool poolNotMade = plat::engine::HashPool::SetSharedThreads(77);

    GameEntry::RegisterType();
    EXPECT_EQ(DownloadWindow::DefaultSettings().concurrency, BuildSettings::DownloadConcurrency);
    EXPECT_EQ(DownloadWindow::DefaultSettings().lookahead, BuildSettings::DownloadLookahead);
    plat::script::ScriptRuntime runtime;
    EXPECT_EQ(runtime.limits().memoryBytes,
              static_cast<size_t>(BuildSettings::ScriptMemoryLimitMiB) << 20);
    EXPECT_EQ(runtime.limits().instructionsPerCall,
              static_cast<uint64_t>(BuildSettings::ScriptInstructionLimit));
    EXPECT_EQ(plat::http::HttpSettings::Current().storageReserveBytes,
              static_cast<uint64_t>(BuildSettings::StorageReserveMiB) << 20);
    if (poolNotMade) {  // this process made no pool before (each case runs alone under ctest)
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        EXPECT_EQ(plat::engine::HashPool::Shared().threads(),
                  BuildSettings::HashThreads == 0 ? cores
                                                  : static_cast<unsigned>(BuildSettings::HashThreads));
    }
    plat::script::ScriptRuntime::SetDefaultLimits(saved);
}

}  // namespace
}  // namespace Game
