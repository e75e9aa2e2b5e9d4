// consumer_game: the smallest game on the start-up shell. It hosts the engine,
// starts the desktop Java side, registers the launch controller with a loading
// screen and runs the launch against an update server until the game's
// hot-update code quits the app.
//
//   consumer_game <app package> <data dir> <update server URL>
//
// Exit status: the game's own, 1 when the launch stops on an error, 2 for usage.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "launch/LauncherScene.h"
#include "launch/Loading.h"
#include "platform/engine/Clock.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/java/JniBridge.h"
#include "sdk/SdkMgr.h"

namespace {

namespace fs = std::filesystem;
// This app's own version, as its package was built (the demo content's app).
constexpr const char* kAppVersion = "1.0.2";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: consumer_game <app package> <data dir> <update server URL>\n";
        return 2;
    }
    const std::string package = fs::absolute(argv[1]).string();
    const std::string data = fs::absolute(argv[2]).string();
    const std::string server = argv[3];
    fs::create_directories(data);

    plat::engine::Log::ClearSinks();
    plat::engine::Log::AddSink(std::make_shared<plat::engine::FileLogSink>(data + "/game.log"));
    plat::engine::Log::AddSink(std::make_shared<plat::engine::ConsoleLogSink>());
    Game::GameDefine::OverrideServerUrls(server, server + "/test");

    plat::engine::Engine engine(plat::engine::PackageFileConfig(package, data, kAppVersion));

    try {
        SDK::SdkMgr::SetBackend(plat::java::JniBridge::Start(plat::java::JvmOptions::DesktopSide(
            GAME_JAVA_SIDE_JAR, data, GAME_SETTINGS_FILE, "agree")));
    } catch (const std::exception& e) {
        std::cerr << "consumer_game: cannot start the Java side: " << e.what() << "\n";
        return 1;
    }

    // The launcher scene as the shell gives it (consent is answered by the Java side's
    // setting here, so its login and notice panels stay hidden).
    Game::RegisterLauncherScene(engine);
    engine.LoadScene(Game::kLauncherSceneName);
    const Game::LauncherObjects launcher = Game::FindLauncherObjects(engine);
    Game::GameEntry* entry = launcher.entry;
    auto entryObject = entry->gameObject()->Weak();
    auto errorPanel = launcher.loading->controls().netError->Weak();
    std::optional<Game::GameEntry::State> shown;
    bool stoppedOnError = false;
    engine.Run([&] {
        if (!entryObject.expired() && !entry->destroyed() && entry->state() != shown) {
            shown = entry->state();
            std::cout << "consumer_game: launch step " << static_cast<int>(*shown) << std::endl;
        }
        // No one presses retry here: the first network-error panel ends the run.
        auto panel = errorPanel.lock();
        stoppedOnError = panel && panel->activeInHierarchy();
        return stoppedOnError || engine.RealtimeSinceStartup() > 60;
    });
    std::fflush(nullptr);
    if (stoppedOnError || !engine.quitRequested()) {
        std::cerr << "consumer_game: the launch did not reach the game (see " << data << "/game.log)\n";
        std::_Exit(1);
    }
    std::cout << "consumer_game: the game quit with status " << engine.exitCode() << std::endl;
    // The in-process JVM keeps threads that may still call in while static
    // objects are destroyed: leave without running those destructors.
    std::_Exit(engine.exitCode());
}
