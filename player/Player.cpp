#include "Player.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "BuildSettings.h"
#include "Console.h"
#include "KeyInput.h"
#include "LoadingView.h"
#include "PackageCheck.h"
#include "StdoutCapture.h"
#include "WindowView.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "launch/LauncherScene.h"
#include "versioning/LaunchFailure.h"
#include "launch/Loading.h"
#include "platform/engine/Clock.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/Log.h"
#include "platform/engine/TextFormat.h"
#include "platform/java/JniBridge.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "versioning/VersionMgr.h"

namespace player {

namespace {

namespace fs = std::filesystem;
using plat::engine::LogLevel;
using State = Game::GameEntry::State;

std::atomic<int> g_stopSignal{0};
extern "C" void OnStopSignal(int sig) {
    g_stopSignal = sig;
}

// Collects exceptions that escaped an engine boundary (a hook, a frame task, a
// message handler, a delayed call). The launch is a chain of callbacks, so such
// an exception before the hand-over ends it for good, unless the step showed
// the network-error panel first: then its retry button takes the launch on.
// It also keeps the last error line, the best account of a failure the
// launch shows only as its network-error panel.
class BoundaryFailureSink : public plat::engine::LogSink {
public:
    void Write(const plat::engine::LogEntry& entry) override {
        if (entry.level != LogLevel::Error) return;
        std::lock_guard lock(mutex_);
        lastError_ = entry.message;
        if (entry.message.rfind("Exception in ", 0) != 0) return;
        if (!pending_) pending_ = entry.message;
    }
    // The first exception since the last call, and forgets it.
    std::optional<std::string> Take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, std::nullopt);
    }
    std::optional<std::string> LastError() {
        std::lock_guard lock(mutex_);
        return lastError_;
    }

private:
    std::mutex mutex_;
    std::optional<std::string> pending_;
    std::optional<std::string> lastError_;
};

// A key asked for but not read must not turn into unsigned content.
std::string ReadKeyFile(const std::string& path) {
    std::string key = plat::engine::ReadFileText(path);
    if (key.find_first_not_of(" \t\r\n") == std::string::npos)
        throw std::runtime_error(path + " is empty");
    return key;
}

// How the run ended, for --json: set where it ends.
struct RunEnd {
    std::string result = "quit";  // quit | refused | failed | timeout | stopped
    std::optional<std::string> error;
    bool json = false;  // the end is told as JSON, not on stderr
    int outFd = STDOUT_FILENO;  // the player's own stdout (fd 1 is the hosted code's capture)
};
RunEnd& End() {
    static RunEnd end;
    return end;
}

int Fail(const std::string& reason, const char* result = "failed") {
    End().result = result;
    End().error = reason;
    if (!End().json) std::cerr << "shell_player: " << reason << "\n";
    return kExitFailed;
}

void PrintJsonEnd(int status) {
    nlohmann::json j;
    j["status"] = status;
    j["result"] = End().result;
    j["error"] = End().error ? nlohmann::json(*End().error) : nlohmann::json(nullptr);
    if (auto cause = Game::LaunchFailures::Current())
        j["cause"] = {{"kind", std::string(Game::ToString(cause->kind))}, {"detail", cause->detail}};
    else
        j["cause"] = nullptr;
    j["resVersion"] = Game::GameDefine::resVersion;
    Console(End().outFd, ConsoleStyle{})
        .Line(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// One line per step of the launch, so a log-free run still tells its story.
std::optional<std::string> DescribeStep(State state, const Game::GameEntry& entry) {
    switch (state) {
        case State::AwaitingConsent:
            return "launch: bridge started, waiting for the consent answer";
        case State::AwaitingFlags:
            return "launch: consent given, waiting for the remote flags";
        case State::Entering:
            return "launch: entering the game";
        case State::Checking:
            return "launch: checking the content version";
        case State::Downloading: {
            auto* mgr = entry.versionManager();
            size_t n = mgr ? mgr->listNeedUpdate().size() : 0;
            return "launch: downloading " + std::to_string(n) + (n == 1 ? " file" : " files");
        }
        case State::LoadingAssets:
            return "launch: loading the hot-update code";
        case State::Completing:
            return "launch: hot-update code loaded, placing the entry object";
        case State::HandedOver:
            return "launch: handed over to the game";
        case State::Done:
            return "launch: loading finished";
        default:
            return std::nullopt;
    }
}

bool ConsentPending(State s) {
    return s == State::Created || s == State::Started || s == State::AwaitingConsent;
}

}  // namespace

int RunLaunch(const PlayerOptions& options) {
    // ---- what must be right before anything starts ----
    if (auto problem = CheckPackage(options.package)) return Fail(*problem);
    std::error_code ec;
    fs::create_directories(options.data, ec);
    if (ec || !fs::is_directory(options.data))
        return Fail("cannot use the data directory " + options.data + ": " +
                    (ec ? ec.message() : "not a directory"));
    if (::access(options.data.c_str(), W_OK) != 0)
        return Fail("the data directory " + options.data + " is not writable");
    if (!fs::is_regular_file(options.javaJar))
        return Fail("the desktop Java side " + options.javaJar + " does not exist (--java-jar)");
    if (!fs::is_regular_file(options.settingsFile))
        return Fail("the settings file " + options.settingsFile + " does not exist (--settings)");
    const std::string dataDir = fs::absolute(options.data).lexically_normal().string();
    const std::string package = fs::absolute(options.package).lexically_normal().string();

    // ---- output: ours on the original stdout, the hosted code's through the capture ----
    const ConsoleStyle style = DetectStyle(STDOUT_FILENO);
    int ownOut = ::dup(STDOUT_FILENO);
    if (ownOut < 0) return Fail("cannot take over standard output");
    End().outFd = ownOut;
    // The launch's story and the screen; with --quiet they go nowhere, and `out` keeps
    // what is still shown (the game's output and errors, the log lines asked for).
    auto out = std::make_shared<Console>(ownOut, style);
    auto console = out;
    if (options.quiet) {
        int none = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (none < 0) return Fail("cannot open /dev/null");
        console = std::make_shared<Console>(none, ConsoleStyle{});
    }
    plat::engine::Log::ClearSinks();
    try {
        plat::engine::Log::AddSink(std::make_shared<TimestampedFileSink>(dataDir + "/player.log"));
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    // The console tells the launch's story; the log lines behind it (levels as the
    // code sets them, errors included on a clean launch) only when asked for. They go
    // to the terminal drawing the screen, else to stderr as plain lines.
    if (options.verbose || options.gameLog) {
        auto logConsole = style.live ? out
                                     : std::make_shared<Console>(STDERR_FILENO, DetectStyle(STDERR_FILENO));
        plat::engine::Log::AddSink(
            std::make_shared<ConsoleSink>(logConsole, LogLevel::Info, !options.verbose));
    }
    // The game's script errors would otherwise be seen only in player.log; with
    // --verbose the log lines above carry them already.
    if (!options.verbose) plat::engine::Log::AddSink(std::make_shared<ScriptErrorSink>(out));
    auto failures = std::make_shared<BoundaryFailureSink>();
    plat::engine::Log::AddSink(failures);
    StdoutCapture::Start(out);
    Game::Debug::EnableLog = true;  // a developer tool: the shell's own lines go to player.log
    plat::engine::Log::Info("shell_player: package " + package + ", data " + dataDir);

    if (options.server) {
        Game::GameDefine::OverrideServerUrls(*options.server, *options.server + "/test");
        Game::GameDefine::OverrideWebPagesBase(
            PagesOnServer(std::string(BuildSettings::WebPagesBase), *options.server));
    }
    try {
        if (options.listKey) Game::GameDefine::OverrideListPublicKey(ReadKeyFile(*options.listKey));
        console->Line(Game::GameDefine::ListVerifier()
                          ? "content lists: signed, checked with the list key"
                          : "content lists: unsigned (the build has no list key; see --list-key)");
    } catch (const std::exception& e) {
        console->Finish();
        return Fail(std::string("the list key: ") + e.what());
    }
    try {
        if (options.answerKey)
            Game::GameDefine::OverrideAnswerPublicKey(ReadKeyFile(*options.answerKey));
        console->Line(Game::GameDefine::AnswerVerifier()
                          ? "update server answers: signed, checked with the answer key"
                          : "update server answers: unsigned (the build has no answer key; see "
                            "--answer-key)");
    } catch (const std::exception& e) {
        console->Finish();
        return Fail(std::string("the answer key: ") + e.what());
    }

    // ---- the engine ----
    plat::engine::EngineConfig config;
    config.persistentDataPath = dataDir;
    config.streamingAssetsPath = "jar:file://" + package + "!/assets";
    config.dataPath = package;
    config.appVersion = std::string(BuildSettings::AppVersion);
    config.clock = std::make_unique<plat::engine::RealClock>();
    plat::engine::Engine engine(std::move(config));

    // Single keys from the start: the Java side's consent question reads them too.
    auto keys = std::make_shared<KeyInput>(STDIN_FILENO);
    keys->TakeTerminal();

    // ---- the Java side ----
    try {
        auto jvm = plat::java::JvmOptions::DesktopSide(fs::absolute(options.javaJar).string(),
                                                       dataDir,
                                                       fs::absolute(options.settingsFile).string(),
                                                       options.consent.value_or(""));
        // No attach listener: it would leave a .java_pid<pid> socket in /tmp.
        jvm.vmOptions.push_back("-XX:+DisableAttachMechanism");
        auto bridge = plat::java::JniBridge::Start(jvm);
        SDK::SdkMgr::SetBackend(bridge);
    } catch (const std::exception& e) {
        console->Finish();
        return Fail(std::string("cannot start the Java side: ") + e.what());
    }


    // ---- the launcher scene ----
    Game::RegisterLauncherScene(engine);
    engine.LoadScene(Game::kLauncherSceneName);
    Game::LauncherObjects launcher = Game::FindLauncherObjects(engine);
    if (!launcher.entry || !launcher.loading)
        return Fail("the launcher scene has no launch controller or loading screen");
    std::weak_ptr<plat::engine::GameObject> entryObject = launcher.entry->gameObject()->Weak();
    auto entryState = [&]() -> std::optional<State> {
        if (entryObject.expired() || launcher.entry->destroyed()) return std::nullopt;
        return launcher.entry->state();
    };

    // The consent question's links: the app's dialog opens the page; here its address
    // is what the user can follow. The game's code may set its own handlers later.
    if (auto* receiverObject = engine.Find(std::string(SDK::SdkMono::androidListenName))) {
        if (auto* receiver = receiverObject->GetComponent<SDK::SdkMono>()) {
            receiver->OnClickPrivacy = [console] {
                console->Line("page: privacy policy " + Game::GameDefine::Privacy());
            };
            receiver->OnClickUserRule = [console] {
                console->Line("page: user agreement " + Game::GameDefine::UseURL());
            };
        }
    }

    std::weak_ptr<plat::engine::GameObject> screenObject = launcher.loading->gameObject()->Weak();
    auto ErrorPanelShown = [&] {
        if (screenObject.expired()) return false;
        const auto* panel = launcher.loading->controls().netError;
        return panel && panel->activeInHierarchy();
    };

    // Bytes of the update download as the loading screen shows them; empty when none.
    auto downloadBytes = [&]() -> std::string {
        if (screenObject.expired() || launcher.loading->destroyed()) return {};
        return launcher.loading->DownloadBytesText();
    };

    bool stopRequested = false;
    auto* viewObject = engine.CreateObject("PlayerConsole");
    viewObject->DontDestroyOnLoad();
    LoadingView::Hooks hooks;
    hooks.inputAllowed = [&] {
        auto s = entryState();
        return !s || !ConsentPending(*s);
    };
    hooks.stop = [&] { stopRequested = true; };
    hooks.failureCause = []() -> std::optional<std::string> {
        if (auto f = Game::LaunchFailures::Current()) return f->Line();
        return std::nullopt;
    };
    hooks.panelClosed = [] { Game::LaunchFailures::Clear(); };
    auto* view = viewObject->AddComponent<LoadingView>(console, keys, launcher.loading, hooks);

    // ---- the window, beside the terminal view ----
    WindowView* window = nullptr;
    const bool pictures = options.screenshot || options.screenshotsDir;
    if (options.view == ScreenView::Window || pictures ||
        (options.view == ScreenView::Auto && DisplayAvailable())) {
        try {
            if (options.screenshotsDir) fs::create_directories(*options.screenshotsDir);
            WindowView::Options w;
            w.title = "shell_player: " + fs::path(package).filename().string();
            w.screenshotsDir = options.screenshotsDir;
            window = viewObject->AddComponent<WindowView>(
                launcher.loading, view, w, WindowView::Hooks{hooks.stop, hooks.failureCause});
        } catch (const std::exception& e) {
            if (options.view != ScreenView::Auto || pictures) {
                console->Finish();
                return Fail(std::string("the window: ") + e.what());
            }
            console->Line(std::string("window: none (") + e.what() + "); the terminal shows the screen");
        }
    }

    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // ---- the frame loop ----
    std::optional<State> shownState;
    std::optional<std::string> failure;
    std::optional<std::string> panelFailure;  // the panel waits for a key that cannot come
    int shownDownload = -1;
    bool timedOut = false;
    engine.Run([&] {
        if (g_stopSignal || stopRequested) return true;
        if (options.timeoutSeconds > 0 && engine.RealtimeSinceStartup() > options.timeoutSeconds) {
            timedOut = true;
            return true;
        }
        auto s = entryState();
        if (s && s != shownState) {
            // Each file's line is printed as that file starts, before its bytes: the
            // last line says what the whole download moved.
            if (shownState == State::Downloading && s == State::LoadingAssets)
                if (auto bytes = downloadBytes(); !bytes.empty())
                    console->Line("download: done, " + bytes);
            shownState = s;
            if (auto line = DescribeStep(*s, *launcher.entry)) console->Line(*line);
        }
        if (s == State::Downloading) {
            if (auto* mgr = launcher.entry->versionManager()) {
                const auto& files = mgr->listNeedUpdate();
                int i = mgr->_downloadIndex;
                if (i != shownDownload && i >= 0 && static_cast<size_t>(i) < files.size()) {
                    shownDownload = i;
                    std::string line = "download: " + std::to_string(i + 1) + "/" +
                                       std::to_string(files.size()) + " " +
                                       files[size_t(i)].res_path.value_or("?");
                    if (auto bytes = downloadBytes(); !bytes.empty())
                        line += " (" + bytes + ")";
                    console->Line(line);
                }
            }
        }
        // An error ends the player only while the launch itself runs. Once the game has
        // it (the controller handed over, or was destroyed by the game's own scene load
        // after it had placed the entry object), errors are the game's to handle.
        bool launchRunning = s ? *s < State::HandedOver
                               : !shownState || *shownState < State::Completing;
        if (auto f = failures->Take(); f && launchRunning && !ErrorPanelShown()) {
            failure = f;
            return true;
        }
        // The panel waits for the retry key: with no input left (CI, a pipe at its
        // end) or when asked, the player ends instead of waiting for ever.
        if (launchRunning && ErrorPanelShown() && (options.exitOnError || keys->closed())) {
            if (auto cause = Game::LaunchFailures::Current())
                panelFailure = cause->Line();
            else
                panelFailure = failures->LastError().value_or("the launch stopped on its error panel");
            return true;
        }
        return false;
    });
    view->Render();
    std::optional<std::string> pictureError;
    if (window) {
        window->Render();
        if (window->screenshotsError()) pictureError = *window->screenshotsError();
        if (options.screenshot) {
            try {
                window->SaveScreenshot(*options.screenshot);
            } catch (const std::exception& e) {
                pictureError = e.what();
            }
        }
    }
    keys->Restore();
    console->Finish();
    // A picture asked for and not written fails the run, whatever the game said.
    if (pictureError) return Fail("the screenshot is not written: " + *pictureError);

    auto s = entryState();
    if (g_stopSignal || stopRequested) {
        End().result = "stopped";
        if (!options.json) std::cerr << "shell_player: stopped before the game quit\n";
        return kExitStopped;
    }
    if (timedOut)
        return Fail("the game did not quit within " +
                        plat::engine::FormatFloat(static_cast<float>(options.timeoutSeconds)) + " s",
                    "timeout");
    if (failure) {
        if (auto cause = Game::LaunchFailures::Current())
            return Fail("the launch cannot go on: " + cause->Line() + " (" + *failure + ")");
        return Fail("the launch cannot go on: " + *failure);
    }
    if (panelFailure)
        return Fail(std::string("the launch failed") +
                    (options.exitOnError ? "" : " and no retry key can come (standard input is closed)") +
                    ": " + *panelFailure);
    if (s == State::Quit) {
        End().result = "refused";
        console->Line("player: consent refused, the app quits");
        return kExitQuit;
    }
    console->Line("player: the game quit (status " + std::to_string(engine.exitCode()) + ")");
    return engine.exitCode();
}

int RunPlayer(const PlayerOptions& options) {
    End().json = options.json;
    const int status = RunLaunch(options);
    if (options.json) PrintJsonEnd(status);
    return status;
}

}  // namespace player
