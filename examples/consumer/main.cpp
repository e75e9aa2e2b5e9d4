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
#include "launch/Loading.h"
#include "platform/engine/Clock.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/engine/ObjectTemplate.h"
#include "platform/engine/Ui.h"
#include "platform/java/JniBridge.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

namespace {

namespace fs = std::filesystem;
// This app's own version, as its package was built (the demo content's app).
constexpr const char* kAppVersion = "1.0.2";
using plat::engine::ComponentTemplate;
using plat::engine::ObjectPath;
using plat::engine::ObjectTemplate;

ObjectTemplate Control(std::string name, std::string type) {
    ObjectTemplate t;
    t.name = std::move(name);
    t.components.push_back(ComponentTemplate{std::move(type), {}});
    return t;
}

// The launcher scene: the receiver of the Java side's messages, and the launch
// controller linked to a loading screen with a label, a bar and the
// network-error panel (consent is answered by the Java side's setting here, so
// the login and notice panels are left out; the screen skips absent controls).
void BuildLauncher(plat::engine::Engine& engine) {
    engine.Instantiate(Control("SdkListen", std::string(SDK::SdkMono::kTypeName)));

    ObjectTemplate netError;
    netError.name = "netError";
    netError.active = false;
    netError.children.push_back(Control("btn_Retry", "Button"));

    ObjectTemplate canvas;
    canvas.name = "Canvas";
    canvas.children = {Control("lbl_Loading", "TextLabel"), Control("slider_Progress", "Slider"),
                       std::move(netError)};
    canvas.components.push_back(ComponentTemplate{
        Game::Loading::kTypeName,
        {{"lbl_Loading", ObjectPath{"Canvas/lbl_Loading"}},
         {"slider_Progress", ObjectPath{"Canvas/slider_Progress"}},
         {"netError", ObjectPath{"Canvas/netError"}},
         {"btn_Retry", ObjectPath{"Canvas/netError/btn_Retry"}}}});

    ObjectTemplate launcher;
    launcher.name = "Launcher";
    launcher.components.push_back(
        ComponentTemplate{Game::GameEntry::kTypeName, {{"_Loading", ObjectPath{"Canvas"}}}});
    launcher.children.push_back(std::move(canvas));
    engine.Instantiate(launcher);
}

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

    plat::engine::EngineConfig config;
    config.persistentDataPath = data;
    config.streamingAssetsPath = "jar:file://" + package + "!/assets";
    config.dataPath = package;
    config.appVersion = kAppVersion;
    config.clock = std::make_unique<plat::engine::RealClock>();
    plat::engine::Engine engine(std::move(config));

    try {
        SDK::SdkMgr::SetBackend(plat::java::JniBridge::Start(plat::java::JvmOptions::DesktopSide(
            GAME_JAVA_SIDE_JAR, data, GAME_SETTINGS_FILE, "agree")));
    } catch (const std::exception& e) {
        std::cerr << "consumer_game: cannot start the Java side: " << e.what() << "\n";
        return 1;
    }

    plat::engine::RegisterUiComponents();
    SDK::SdkMono::RegisterType();
    Game::Loading::RegisterType();
    Game::GameEntry::RegisterType();
    engine.RegisterScene("Launcher", BuildLauncher);
    engine.LoadScene("Launcher");

    auto* entry = engine.Find("Launcher")->GetComponent<Game::GameEntry>();
    auto entryObject = entry->gameObject()->Weak();
    auto errorPanel = engine.Find("Launcher")->FindChild("Canvas/netError")->Weak();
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
