// The launch from the controller's first frame to the hand-over with nothing
// to download, engine at 70 frames per second: the demo content (packed by
// scripts/demo with this build's tools), the server list equal to the package
// list, the launcher scene of the desktop player, and the Java side scripted to
// answer the consent and the flags in the frame after each is asked for. Each
// launch runs in a child process of its own, as an app start does.
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "BuildSettings.h"
#include "Harness.h"
#include "LauncherScene.h"
#include "Net.h"
#include "hot/HotDllMgr.h"
#include "launch/GameDefine.h"
#include "launch/GameEntry.h"
#include "launch/Loading.h"
#include "platform/engine/GameObject.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkMgr.h"
#include "versioning/VersionMgr.h"

namespace bench {
namespace {

using State = Game::GameEntry::State;

constexpr int kFps = 70;
constexpr double kDelay = 0.2;
constexpr double kFramesAllowed = 10;

const char* StateName(State s) {
    switch (s) {
        case State::Created:
            return "created";
        case State::Started:
            return "started";
        case State::AwaitingConsent:
            return "consent";
        case State::AwaitingFlags:
            return "flags";
        case State::Entering:
            return "entering";
        case State::Checking:
            return "check";
        case State::Downloading:
            return "download";
        case State::LoadingAssets:
            return "assets";
        case State::Completing:
            return "delay";
        case State::HandedOver:
            return "handed-over";
        case State::Done:
            return "done";
        case State::Quit:
            return "quit";
    }
    return "?";
}

}  // namespace

int LaunchChild(const std::vector<std::string>& args) {
    if (args.size() != 3) return 2;
    const std::string package = args[0], data = args[1], server = args[2];
    try {
        Game::GameDefine::OverrideServerUrls(server, server + "/test");
        fs::create_directories(data);
        plat::engine::EngineConfig config;
        config.persistentDataPath = data;
        config.streamingAssetsPath = "jar:file://" + package + "!/assets";
        config.dataPath = package;
        config.appVersion = std::string(BuildSettings::AppVersion);
        config.clock = std::make_unique<plat::engine::RealClock>();
        plat::engine::Engine engine(std::move(config));

        auto java = std::make_shared<plat::java::FakeJavaSide>();
        java->Answer("getClientInfo", std::optional<std::string>(
                                          R"({"version_name":"1.0.2","channel_name":"bench"})"));
        java->Answer("getNgister", std::optional<std::string>("bench-ngister"));
        java->Answer("getRealCountry", std::optional<std::string>("CN"));
        SDK::SdkMgr::SetBackend(java);
        Game::VersionMgr::InitAotHook() = [] { Kavri::Hot::HotDllMgr::InitAot(); };

        player::RegisterLauncherScene(engine);
        engine.LoadScene(player::kLauncherSceneName);
        player::LauncherObjects launcher = player::FindLauncherObjects(engine);
        if (!launcher.entry || !launcher.loading)
            throw std::runtime_error("the launcher scene has no controller or loading screen");
        Game::GameEntry* entry = launcher.entry;

        using Clock = std::chrono::steady_clock;
        std::optional<State> seen;
        std::optional<Clock::time_point> firstFrame;
        auto lastCheck = Clock::now();
        int64_t firstFrameCount = 0;
        std::ostringstream steps;
        double elapsed = 0;
        int64_t frames = 0;
        bool consentSent = false, flagsSent = false;
        // Runs before every frame, so right after the one before it.
        auto done = [&] {
            auto now = Clock::now();
            State s = entry->state();
            if (!firstFrame && s != State::Created) {
                firstFrame = lastCheck;  // the frame that just ran started then
                firstFrameCount = engine.FrameCount();
            }
            lastCheck = now;
            if (s != seen) {
                seen = s;
                if (firstFrame)
                    steps << StateName(s) << " " << engine.FrameCount() - firstFrameCount << " "
                          << std::chrono::duration<double>(now - *firstFrame).count() << "\n";
            }
            if (launcher.loading->controls().netError &&
                launcher.loading->controls().netError->activeInHierarchy())
                throw std::runtime_error("the network-error panel was shown");
            if (s == State::Quit) throw std::runtime_error("the launch quit");
            // The Java side answers at once; its message arrives in the next frame.
            if (s == State::AwaitingConsent && !consentSent) {
                java->SendMessage("onAgreeAlready");
                consentSent = true;
            }
            if (s == State::AwaitingFlags && !flagsSent) {
                java->SendMessage("onGetConfig", "{}");
                flagsSent = true;
            }
            if (s >= State::HandedOver && s != State::Quit) {
                elapsed = std::chrono::duration<double>(now - *firstFrame).count();
                frames = engine.FrameCount() - firstFrameCount + 1;
                return true;
            }
            return false;
        };
        TickAt(engine, kFps, done, 60);
        std::printf("%.6f %lld\n%s", elapsed, static_cast<long long>(frames), steps.str().c_str());
        std::fflush(stdout);
        // The process ends here: nothing of this launch needs tearing down.
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "launch: %s\n", e.what());
        return 1;
    }
}

void RunLaunchRows(Harness& h) {
    if (!h.Wants("launch")) return;
    Row row;
    row.id = "launch";
    row.name = "launch";
    row.figure = "frames beyond the 0.2 s delay";
    row.unit = "frames";
    row.decimals = 1;
    row.target = Target::AtMost(kFramesAllowed, "<= 10 frames");
    row.shell =
        "GameEntry from its first frame to the hand-over (entry object placed), nothing "
        "to download, engine at 70 fps; demo content with its hot-update code; Java "
        "side scripted to answer consent and flags at once";
    row.reference =
        "the 0.2 s delay the launch must wait before the hand-over (0.2 s + 10 frames "
        "= 343 ms)";
    try {
        const fs::path build = h.self.parent_path().parent_path();
        const fs::path script = fs::path(SHELL_SOURCE_DIR) / "scripts" / "demo";
        if (!fs::exists(script)) throw std::runtime_error("scripts/demo is missing");
        TempDir dir(h, "launch");
        RunProcess({script.string(), "pack", build.string(), (dir / "demo").string()});
        const fs::path package = dir / "demo" / "app" / "app.apk";
        // The server's list is the package's own: nothing to fetch.
        auto server = ServeRelease(dir / "demo" / "app" / "content", {"--no-ngister-check"});
        std::vector<double> elapsed, frameCounts;
        std::map<std::string, std::vector<double>> stepTimes;
        auto launch = [&] {
            const fs::path data = dir / "data";
            std::error_code ec;
            fs::remove_all(data, ec);
            std::string out;
            RunProcess({h.self.string(), "--child", "launch", package.string(), data.string(),
                        server->baseUrl()},
                       &out, true);
            std::istringstream in(out);
            double seconds = 0;
            long long frames = 0;
            if (!(in >> seconds >> frames))
                throw std::runtime_error("the launch child printed: " + out);
            std::string name;
            long long frame = 0;
            double at = 0;
            while (in >> name >> frame >> at) stepTimes[name].push_back(at * 1e3);
            elapsed.push_back(seconds);
            frameCounts.push_back(static_cast<double>(frames));
            return seconds;
        };
        launch();  // untimed: page cache
        elapsed.clear();
        frameCounts.clear();
        stepTimes.clear();
        for (int i = 0; i < h.Repeats(); ++i) {
            double s = launch();
            row.samples.push_back((s - kDelay) * kFps);
        }
        row.Context("first frame to hand-over", Ms(Summarise(elapsed).median));
        row.Context("frames", Fixed(Summarise(frameCounts).median, 0));
        std::string steps;
        for (const char* s :
             {"consent", "flags", "entering", "check", "assets", "delay", "handed-over"}) {
            auto it = stepTimes.find(s);
            if (it == stepTimes.end()) continue;
            steps += (steps.empty() ? "" : ", ") + std::string(s) + " " +
                     Fixed(Summarise(it->second).median, 1);
        }
        row.Context("step entered at (ms)", steps);
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(row), e.what());
    }
}

}  // namespace bench
