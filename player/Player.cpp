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

// Installs the handlers through which Ctrl-C and SIGTERM end the frame loop.
void CatchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

// One launch in the player, step by step. Each step that can end the run returns its exit
// status then (the end already told through Fail), else none.
class PlayerRun {
public:
    explicit PlayerRun(const PlayerOptions& options) : options_(options) {}

    // What must be right before anything starts.
    std::optional<int> CheckInputs() {
        if (auto problem = CheckPackage(options_.package)) return Fail(*problem);
        std::error_code ec;
        fs::create_directories(options_.data, ec);
        if (ec || !fs::is_directory(options_.data))
            return Fail("cannot use the data directory " + options_.data + ": " +
                        (ec ? ec.message() : "not a directory"));
        if (::access(options_.data.c_str(), W_OK) != 0)
            return Fail("the data directory " + options_.data + " is not writable");
        if (!fs::is_regular_file(options_.javaJar))
            return Fail("the desktop Java side " + options_.javaJar + " does not exist (--java-jar)");
        if (!fs::is_regular_file(options_.settingsFile))
            return Fail("the settings file " + options_.settingsFile + " does not exist (--settings)");
        dataDir_ = fs::absolute(options_.data).lexically_normal().string();
        package_ = fs::absolute(options_.package).lexically_normal().string();
        return std::nullopt;
    }

    // Output: ours on the original stdout, the hosted code's through the capture.
    std::optional<int> SetUpOutput() {
        const ConsoleStyle style = DetectStyle(STDOUT_FILENO);
        int ownOut = ::dup(STDOUT_FILENO);
        if (ownOut < 0) return Fail("cannot take over standard output");
        End().outFd = ownOut;
        // The launch's story and the screen; with --quiet they go nowhere, and `out_` keeps
        // what is still shown (the game's output and errors, the log lines asked for).
        out_ = std::make_shared<Console>(ownOut, style);
        console_ = out_;
        if (options_.quiet) {
            int none = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (none < 0) return Fail("cannot open /dev/null");
            console_ = std::make_shared<Console>(none, ConsoleStyle{});
        }
        plat::engine::Log::ClearSinks();
        try {
            plat::engine::Log::AddSink(std::make_shared<TimestampedFileSink>(dataDir_ + "/player.log"));
        } catch (const std::exception& e) {
            return Fail(e.what());
        }
        // The console tells the launch's story; the log lines behind it (levels as the
        // code sets them, errors included on a clean launch) only when asked for. They go
        // to the terminal drawing the screen, else to stderr as plain lines.
        if (options_.verbose || options_.gameLog) {
            auto logConsole = style.live ? out_
                                         : std::make_shared<Console>(STDERR_FILENO,
                                                                     DetectStyle(STDERR_FILENO));
            plat::engine::Log::AddSink(
                std::make_shared<ConsoleSink>(logConsole, LogLevel::Info, !options_.verbose));
        }
        // The game's script errors would otherwise be seen only in player.log; with
        // --verbose the log lines above carry them already.
        if (!options_.verbose) plat::engine::Log::AddSink(std::make_shared<ScriptErrorSink>(out_));
        failures_ = std::make_shared<BoundaryFailureSink>();
        plat::engine::Log::AddSink(failures_);
        StdoutCapture::Start(out_);
        Game::Debug::EnableLog = true;  // a developer tool: the shell's own lines go to player.log
        plat::engine::Log::Info("shell_player: package " + package_ + ", data " + dataDir_);
        return std::nullopt;
    }

    // The server and the keys the options name instead of the build's.
    std::optional<int> ApplyServerAndKeys() {
        if (options_.server) {
            Game::GameDefine::OverrideServerUrls(*options_.server, *options_.server + "/test");
            Game::GameDefine::OverrideWebPagesBase(
                PagesOnServer(std::string(BuildSettings::WebPagesBase), *options_.server));
        }
        try {
            if (options_.listKey)
                Game::GameDefine::OverrideListPublicKey(ReadKeyFile(*options_.listKey));
            console_->Line(Game::GameDefine::ListVerifier()
                               ? "content lists: signed, checked with the list key"
                               : "content lists: unsigned (the build has no list key; see --list-key)");
        } catch (const std::exception& e) {
            console_->Finish();
            return Fail(std::string("the list key: ") + e.what());
        }
        try {
            if (options_.answerKey)
                Game::GameDefine::OverrideAnswerPublicKey(ReadKeyFile(*options_.answerKey));
            console_->Line(Game::GameDefine::AnswerVerifier()
                               ? "update server answers: signed, checked with the answer key"
                               : "update server answers: unsigned (the build has no answer key; see "
                                 "--answer-key)");
        } catch (const std::exception& e) {
            console_->Finish();
            return Fail(std::string("the answer key: ") + e.what());
        }
        return std::nullopt;
    }

    plat::engine::EngineConfig EngineSettings() const {
        return plat::engine::PackageFileConfig(package_, dataDir_,
                                               std::string(BuildSettings::AppVersion));
    }

    // Single keys from the start: the Java side's consent question reads them too.
    void TakeKeys() {
        keys_ = std::make_shared<KeyInput>(STDIN_FILENO);
        keys_->TakeTerminal();
    }

    std::optional<int> StartJavaSide() {
        try {
            auto jvm = plat::java::JvmOptions::DesktopSide(
                fs::absolute(options_.javaJar).string(), dataDir_,
                fs::absolute(options_.settingsFile).string(), options_.consent.value_or(""));
            // No attach listener: it would leave a .java_pid<pid> socket in /tmp.
            jvm.vmOptions.push_back("-XX:+DisableAttachMechanism");
            auto bridge = plat::java::JniBridge::Start(jvm);
            SDK::SdkMgr::SetBackend(bridge);
        } catch (const std::exception& e) {
            console_->Finish();
            return Fail(std::string("cannot start the Java side: ") + e.what());
        }
        return std::nullopt;
    }

    std::optional<int> LoadLauncher(plat::engine::Engine& engine) {
        Game::RegisterLauncherScene(engine);
        engine.LoadScene(Game::kLauncherSceneName);
        launcher_ = Game::FindLauncherObjects(engine);
        if (!launcher_.entry || !launcher_.loading)
            return Fail("the launcher scene has no launch controller or loading screen");
        entryObject_ = launcher_.entry->gameObject()->Weak();
        screenObject_ = launcher_.loading->gameObject()->Weak();
        // The consent question's links: the app's dialog opens the page; here its address
        // is what the user can follow. The game's code may set its own handlers later.
        if (auto* receiverObject = engine.Find(std::string(SDK::SdkMono::androidListenName))) {
            if (auto* receiver = receiverObject->GetComponent<SDK::SdkMono>()) {
                receiver->OnClickPrivacy = [console = console_] {
                    console->Line("page: privacy policy " + Game::GameDefine::Privacy());
                };
                receiver->OnClickUserRule = [console = console_] {
                    console->Line("page: user agreement " + Game::GameDefine::UseURL());
                };
            }
        }
        return std::nullopt;
    }

    // The terminal view, and the window beside it.
    std::optional<int> SetUpViews(plat::engine::Engine& engine) {
        auto* viewObject = engine.CreateObject("PlayerConsole");
        viewObject->DontDestroyOnLoad();
        LoadingView::Hooks hooks;
        hooks.inputAllowed = [this] {
            auto s = EntryState();
            return !s || !ConsentPending(*s);
        };
        hooks.stop = [this] { stopRequested_ = true; };
        hooks.failureCause = []() -> std::optional<std::string> {
            if (auto f = Game::LaunchFailures::Current()) return f->Line();
            return std::nullopt;
        };
        hooks.panelClosed = [] { Game::LaunchFailures::Clear(); };
        view_ = viewObject->AddComponent<LoadingView>(console_, keys_, launcher_.loading, hooks);

        const bool pictures = options_.screenshot || options_.screenshotsDir;
        if (options_.view == ScreenView::Window || pictures ||
            (options_.view == ScreenView::Auto && DisplayAvailable())) {
            try {
                if (options_.screenshotsDir) fs::create_directories(*options_.screenshotsDir);
                WindowView::Options w;
                w.title = "shell_player: " + fs::path(package_).filename().string();
                w.screenshotsDir = options_.screenshotsDir;
                window_ = viewObject->AddComponent<WindowView>(
                    launcher_.loading, view_, w, WindowView::Hooks{hooks.stop, hooks.failureCause});
            } catch (const std::exception& e) {
                if (options_.view != ScreenView::Auto || pictures) {
                    console_->Finish();
                    return Fail(std::string("the window: ") + e.what());
                }
                console_->Line(std::string("window: none (") + e.what() +
                               "); the terminal shows the screen");
            }
        }
        return std::nullopt;
    }

    // Frames until the game quits, the launch cannot go on, or the user stops it.
    void RunFrames(plat::engine::Engine& engine) {
        engine.Run([&] { return Frame(engine); });
    }

    // The views' last picture and the terminal given back; a picture asked for and not
    // written ends the run as failed.
    std::optional<int> CloseViews() {
        view_->Render();
        std::optional<std::string> pictureError;
        if (window_) {
            window_->Render();
            if (window_->screenshotsError()) pictureError = *window_->screenshotsError();
            if (options_.screenshot) {
                try {
                    window_->SaveScreenshot(*options_.screenshot);
                } catch (const std::exception& e) {
                    pictureError = e.what();
                }
            }
        }
        keys_->Restore();
        console_->Finish();
        // Whatever the game said.
        if (pictureError) return Fail("the screenshot is not written: " + *pictureError);
        return std::nullopt;
    }

    // The exit status, by what ended the frames.
    int EndStatus(const plat::engine::Engine& engine) {
        auto s = EntryState();
        if (g_stopSignal || stopRequested_) {
            End().result = "stopped";
            if (!options_.json) std::cerr << "shell_player: stopped before the game quit\n";
            return kExitStopped;
        }
        if (timedOut_)
            return Fail("the game did not quit within " +
                            plat::engine::FormatFloat(static_cast<float>(options_.timeoutSeconds)) +
                            " s",
                        "timeout");
        if (failure_) {
            if (auto cause = Game::LaunchFailures::Current())
                return Fail("the launch cannot go on: " + cause->Line() + " (" + *failure_ + ")");
            return Fail("the launch cannot go on: " + *failure_);
        }
        if (panelFailure_)
            return Fail(std::string("the launch failed") +
                            (options_.exitOnError
                                 ? ""
                                 : " and no retry key can come (standard input is closed)") +
                            ": " + *panelFailure_);
        if (s == State::Quit) {
            End().result = "refused";
            console_->Line("player: consent refused, the app quits");
            return kExitQuit;
        }
        console_->Line("player: the game quit (status " + std::to_string(engine.exitCode()) + ")");
        return engine.exitCode();
    }

private:
    std::optional<State> EntryState() const {
        if (entryObject_.expired() || launcher_.entry->destroyed()) return std::nullopt;
        return launcher_.entry->state();
    }

    bool ErrorPanelShown() const {
        if (screenObject_.expired()) return false;
        const auto* panel = launcher_.loading->controls().netError;
        return panel && panel->activeInHierarchy();
    }

    // Bytes of the update download as the loading screen shows them; empty when none.
    std::string DownloadBytes() const {
        if (screenObject_.expired() || launcher_.loading->destroyed()) return {};
        return launcher_.loading->DownloadBytesText();
    }

    // One frame's look at the launch: tells its steps and files; true ends the frames.
    bool Frame(const plat::engine::Engine& engine) {
        if (g_stopSignal || stopRequested_) return true;
        if (options_.timeoutSeconds > 0 && engine.RealtimeSinceStartup() > options_.timeoutSeconds) {
            timedOut_ = true;
            return true;
        }
        auto s = EntryState();
        if (s && s != shownState_) {
            // Each file's line is printed as that file starts, before its bytes: the
            // last line says what the whole download moved.
            if (shownState_ == State::Downloading && s == State::LoadingAssets)
                if (auto bytes = DownloadBytes(); !bytes.empty())
                    console_->Line("download: done, " + bytes);
            shownState_ = s;
            if (auto line = DescribeStep(*s, *launcher_.entry)) console_->Line(*line);
        }
        if (s == State::Downloading) TellDownloadedFile();
        // An error ends the player only while the launch itself runs. Once the game has
        // it (the controller handed over, or was destroyed by the game's own scene load
        // after it had placed the entry object), errors are the game's to handle.
        bool launchRunning = s ? *s < State::HandedOver
                               : !shownState_ || *shownState_ < State::Completing;
        if (auto f = failures_->Take(); f && launchRunning && !ErrorPanelShown()) {
            failure_ = f;
            return true;
        }
        // The panel waits for the retry key: with no input left (CI, a pipe at its
        // end) or when asked, the player ends instead of waiting for ever.
        if (launchRunning && ErrorPanelShown() && (options_.exitOnError || keys_->closed())) {
            if (auto cause = Game::LaunchFailures::Current())
                panelFailure_ = cause->Line();
            else
                panelFailure_ =
                    failures_->LastError().value_or("the launch stopped on its error panel");
            return true;
        }
        return false;
    }

    // The line of the file the download is at, once per file.
    void TellDownloadedFile() {
        auto* mgr = launcher_.entry->versionManager();
        if (!mgr) return;
        const auto& files = mgr->listNeedUpdate();
        int i = mgr->_downloadIndex;
        if (i == shownDownload_ || i < 0 || static_cast<size_t>(i) >= files.size()) return;
        shownDownload_ = i;
        std::string line = "download: " + std::to_string(i + 1) + "/" +
                           std::to_string(files.size()) + " " +
                           files[size_t(i)].res_path.value_or("?");
        if (auto bytes = DownloadBytes(); !bytes.empty()) line += " (" + bytes + ")";
        console_->Line(line);
    }

    const PlayerOptions& options_;
    std::string dataDir_;
    std::string package_;
    std::shared_ptr<Console> out_;      // what is always shown
    std::shared_ptr<Console> console_;  // the launch's story and the screen (nowhere with --quiet)
    std::shared_ptr<BoundaryFailureSink> failures_;
    std::shared_ptr<KeyInput> keys_;
    Game::LauncherObjects launcher_;
    std::weak_ptr<plat::engine::GameObject> entryObject_;
    std::weak_ptr<plat::engine::GameObject> screenObject_;
    LoadingView* view_ = nullptr;
    WindowView* window_ = nullptr;  // none without a display or when not asked for
    // How the frames went.
    bool stopRequested_ = false;
    bool timedOut_ = false;
    std::optional<State> shownState_;
    int shownDownload_ = -1;
    std::optional<std::string> failure_;
    std::optional<std::string> panelFailure_;  // the panel waits for a key that cannot come
};

}  // namespace

int RunLaunch(const PlayerOptions& options) {
    PlayerRun run(options);
    if (auto status = run.CheckInputs()) return *status;
    if (auto status = run.SetUpOutput()) return *status;
    if (auto status = run.ApplyServerAndKeys()) return *status;
    plat::engine::Engine engine(run.EngineSettings());
    run.TakeKeys();
    if (auto status = run.StartJavaSide()) return *status;
    if (auto status = run.LoadLauncher(engine)) return *status;
    if (auto status = run.SetUpViews(engine)) return *status;
    CatchStopSignals();
    run.RunFrames(engine);
    if (auto status = run.CloseViews()) return *status;
    return run.EndStatus(engine);
}

int RunPlayer(const PlayerOptions& options) {
    End().json = options.json;
    const int status = RunLaunch(options);
    if (options.json) PrintJsonEnd(status);
    return status;
}

}  // namespace player
