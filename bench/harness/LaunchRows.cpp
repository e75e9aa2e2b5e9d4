// The launch from the controller's first frame to the hand-over with nothing
// to download, engine at 70 frames per second: the demo content (packed by
// scripts/demo with this build's tools), the server list equal to the package
// list, and the launcher scene of the desktop player. The Java side is the
// desktop one on the in-process JVM (as the player runs it; the JVM starts
// before the first frame), or, for the second row, scripted to answer the
// consent and the flags in the frame after each is asked for. Each launch runs
// in a child process of its own, as an app start does.
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "BuildSettings.h"
#include "Harness.h"
#include "Net.h"
#include "hot/HotDllMgr.h"
#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "launch/LauncherScene.h"
#include "launch/Loading.h"
#include "platform/engine/GameObject.h"
#include "platform/java/JniBridge.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkMgr.h"
#include "versioning/VersionMgr.h"

namespace bench {
namespace {

using State = Game::GameEntry::State;

// Used both to pace the engine and to turn seconds into frames, so samples and target stay in the
// same unit.
constexpr int kFps = 70;
// Taken off every sample before it becomes frames; at 70 fps it is worth 14 frames.
constexpr double kDelay = 0.2;
constexpr double kFramesAllowed = 10;

// The names are also the keys of the result file: LaunchOnce splits its lines at white space and
// Describe looks the steps up by name. Keep them free of spaces, and change them in Describe's
// list as well.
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

// Wraps the bridge and adds up the time spent in the Java side per operation.
class TimingBridge : public plat::java::JavaBridge {
public:
    struct Totals {
        int calls = 0;
        double seconds = 0;
    };
    using Table = std::map<std::string, Totals>;

    // The table is shared with every object handed out, so their calls add up in one place and an
    // object may outlive the bridge.
    explicit TimingBridge(std::shared_ptr<plat::java::JavaBridge> inner)
        : inner_(std::move(inner)), table_(std::make_shared<Table>()) {}

    // Times the creation under "NewObject" and returns a wrapper, so that later static calls
    // through the object are timed too.
    std::shared_ptr<plat::java::JavaObject> NewObject(const std::string& className) override {
        auto start = std::chrono::steady_clock::now();
        auto object = inner_->NewObject(className);
        Add(*table_, "NewObject", start);
        return std::make_shared<Object>(std::move(object), table_);
    }
    const Table& table() const { return *table_; }

private:
    // The first call under a name creates its entry with zero totals.
    static void Add(Table& t, const std::string& name, std::chrono::steady_clock::time_point from) {
        auto& e = t[name];
        ++e.calls;
        e.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    }
    class Object : public plat::java::JavaObject {
    public:
        Object(std::shared_ptr<plat::java::JavaObject> inner, std::shared_ptr<Table> table)
            : inner_(std::move(inner)), table_(std::move(table)) {}
        const std::string& ClassName() const override { return inner_->ClassName(); }
        std::string ToString() override { return inner_->ToString(); }
        plat::java::JavaValue CallStatic(const std::string& method,
                                         const plat::java::JavaArgs& args,
                                         plat::java::JavaType result) override {
            auto start = std::chrono::steady_clock::now();
            // Recording in a destructor lets the result be returned directly and counts the time
            // of a call that throws as well. The references stay valid because the record dies
            // before the arguments and the table do.
            struct Record {
                Table& t;
                const std::string& name;
                std::chrono::steady_clock::time_point from;
                ~Record() { Add(t, name, from); }
            } record{*table_, method, start};
            return inner_->CallStatic(method, args, result);
        }

    private:
        std::shared_ptr<plat::java::JavaObject> inner_;
        std::shared_ptr<Table> table_;
    };

    std::shared_ptr<plat::java::JavaBridge> inner_;
    std::shared_ptr<Table> table_;
};

}  // namespace

int LaunchChild(const std::vector<std::string>& args) {
    if (args.size() != 5) return 2;
    const std::string package = args[0], data = args[1], server = args[2];
    const bool desktopJava = args[3] == "jvm";
    const std::string resultFile = args[4];  // the Java side writes to stdout too
    try {
        Game::GameDefine::OverrideServerUrls(server, server + "/test");
        fs::create_directories(data);
        plat::engine::Engine engine(plat::engine::PackageFileConfig(
            package, data, std::string(BuildSettings::AppVersion)));

        std::shared_ptr<plat::java::FakeJavaSide> java;
        std::shared_ptr<TimingBridge> timing;
        if (desktopJava) {
            timing = std::make_shared<TimingBridge>(
                plat::java::JniBridge::Start(plat::java::JvmOptions::DesktopSide(
                    SHELL_BENCH_JAVA_JAR, data, SHELL_BENCH_SETTINGS, "agree")));
            SDK::SdkMgr::SetBackend(timing);
        } else {
            java = std::make_shared<plat::java::FakeJavaSide>();
            java->Answer(
                "getClientInfo",
                std::optional<std::string>(R"({"version_name":"1.0.2","channel_name":"bench"})"));
            java->Answer("getNgister", std::optional<std::string>("bench-ngister"));
            java->Answer("getRealCountry", std::optional<std::string>("CN"));
            SDK::SdkMgr::SetBackend(java);
        }
        Game::VersionMgr::InitAotHook() = [] { Kavri::Hot::HotDllMgr::InitAot(); };

        Game::RegisterLauncherScene(engine);
        engine.LoadScene(Game::kLauncherSceneName);
        Game::LauncherObjects launcher = Game::FindLauncherObjects(engine);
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
            if (java && s == State::AwaitingConsent && !consentSent) {
                java->SendMessage("onAgreeAlready");
                consentSent = true;
            }
            if (java && s == State::AwaitingFlags && !flagsSent) {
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
        std::ostringstream result;
        result << elapsed << " " << frames << "\n" << steps.str();
        if (timing) {
            double total = 0;
            for (const auto& [name, t] : timing->table()) total += t.seconds;
            result << "java-total 0 " << total << "\n";
            for (const auto& [name, t] : timing->table())
                if (t.seconds > 1e-3)
                    result << "java:" << name << " " << t.calls << " " << t.seconds << "\n";
        }
        WriteFile(resultFile, result.str());
        // The process ends here: nothing of this launch needs tearing down.
        std::_Exit(0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "launch: %s\n", e.what());
        return 1;
    }
}

namespace {

// `elapsed` is in seconds, `stepTimes` in milliseconds. The first two vectors get one entry per
// launch, while a step has entries only from launches that reported it.
struct LaunchResults {
    std::vector<double> elapsed, frames;
    std::map<std::string, std::vector<double>> stepTimes;
};

// One launch in a child process; the data directory starts empty each time.
double LaunchOnce(Harness& h, const fs::path& package, const fs::path& data,
                  const std::string& server, const char* mode, LaunchResults* results) {
    std::error_code ec;
    fs::remove_all(data, ec);
    const fs::path resultFile = data.parent_path() / "launch-result.txt";
    // Without this, a child that exits with 0 but writes nothing would pass off the previous
    // launch's figures as its own; now ReadFile throws instead.
    fs::remove(resultFile, ec);
    // Its standard output carries the Java side's lines: the result comes in a file.
    RunProcess({h.self.string(), "--child", "launch", package.string(), data.string(), server, mode,
                resultFile.string()});
    const std::string out = ReadFile(resultFile);
    std::istringstream in(out);
    double seconds = 0;
    long long frames = 0;
    // Only the first line is mandatory; a launch without its total time and frame count is a
    // failure.
    if (!(in >> seconds >> frames)) throw std::runtime_error("the launch child printed: " + out);
    std::string name;
    long long frame = 0;
    double at = 0;
    // The warm-up launch passes null: it is still checked for success, but its figures are
    // dropped. Names are keys, so repeated launches append to the same vectors, converted here
    // from seconds to milliseconds.
    if (results) {
        while (in >> name >> frame >> at) results->stepTimes[name].push_back(at * 1e3);
        results->elapsed.push_back(seconds);
        results->frames.push_back(static_cast<double>(frames));
    }
    return seconds;
}

// Takes the median of each figure on its own, so the step times shown together need not come from
// one and the same launch.
void Describe(Row& row, const LaunchResults& r) {
    row.Context("first frame to hand-over", Ms(Summarise(r.elapsed).median));
    row.Context("frames", Fixed(Summarise(r.frames).median, 0));
    std::string steps;
    for (const char* s :
         {"consent", "flags", "entering", "check", "assets", "delay", "handed-over"}) {
        auto it = r.stepTimes.find(s);
        // A step that no launch reported is left out rather than shown as zero. The list above
        // gives launch order, which the map, sorted by name, would lose.
        if (it == r.stepTimes.end()) continue;
        steps += (steps.empty() ? "" : ", ") + std::string(s) + " " +
                 Fixed(Summarise(it->second).median, 1);
    }
    row.Context("step entered at (ms)", steps);
    // Only launches on the JVM write this entry, so the scripted row gets no Java lines.
    if (auto it = r.stepTimes.find("java-total"); it != r.stepTimes.end()) {
        std::string calls;
        // "java-total" lacks the colon and so does not match the prefix; substr(5) then cuts
        // "java:" off.
        for (const auto& [name, times] : r.stepTimes)
            if (name.rfind("java:", 0) == 0)
                calls += (calls.empty() ? "" : ", ") + name.substr(5) + " " +
                         Fixed(Summarise(times).median, 1);
        // Step times are stored in milliseconds but Ms expects seconds, hence the division.
        row.Context("time in the Java side", Ms(Summarise(it->second).median / 1e3));
        row.Context("of which (ms; calls over 1 ms)", calls);
    }
}

}  // namespace

// Packs the demo once, serves it twice and launches it in both modes, filling two rows from one
// loop. Selecting only "launch.scripted" still passes the test below, since "launch" is a prefix
// of it, and then both rows are measured.
void RunLaunchRows(Harness& h) {
    if (!h.Wants("launch")) return;
    Row row, scripted;
    row.id = "launch";
    row.name = "launch";
    row.figure = "frames beyond the 0.2 s delay";
    row.unit = "frames";
    row.decimals = 1;
    row.target = Target::AtMost(kFramesAllowed, "<= 10 frames");
    row.shell =
        "GameEntry from its first frame to the hand-over (entry object placed), nothing "
        "to download, engine at 70 fps; demo content with its hot-update code; the "
        "desktop Java side on the JVM (consent given now)";
    // 10 frames at 70 fps are 142.9 ms, which with the 200 ms delay gives the 343 ms. The text is
    // fixed, so it has to follow any change of the constants.
    row.reference =
        "the 0.2 s delay the launch must wait before the hand-over (0.2 s + 10 frames "
        "= 343 ms)";
    // Copied only after the shared fields are set, so both rows have the same unit, target and
    // reference; the id, name and description are then replaced.
    scripted = row;
    scripted.id = "launch.scripted";
    scripted.name = "launch, scripted Java";
    scripted.shell =
        "the same launch with the Java side scripted to answer consent and flags "
        "at once (the shell's own frames only)";
    // Tells the handler whether `row` has already been moved into the report.
    bool rowDone = false;
    try {
        // Two levels up from the executable: for build/bench/shell_bench this is build.
        const fs::path build = h.self.parent_path().parent_path();
        const fs::path script = fs::path(SHELL_SOURCE_DIR) / "scripts" / "demo";
        if (!fs::exists(script)) throw std::runtime_error("scripts/demo is missing");
        // Declared before the servers, so it is destroyed after them and the folder they serve
        // from lasts as long as they do.
        TempDir dir(h, "launch");
        RunProcess({script.string(), "pack", build.string(), (dir / "demo").string()});
        const fs::path package = dir / "demo" / "app" / "app.apk";
        // The server's list is the package's own: nothing to fetch. The desktop Java
        // side signs with the build's settings, so the server checks its proof value.
        auto server = ServeRelease(dir / "demo" / "app" / "content");
        // The scripted side answers with a fixed text instead of a computed proof value, so this
        // server is told not to check it.
        auto fakeServer = ServeRelease(dir / "demo" / "app" / "content", {"--no-ngister-check"});
        const fs::path data = dir / "data";
        LaunchOnce(h, package, data, server->baseUrl(), "jvm", nullptr);  // page cache
        LaunchResults jvm, fake;
        // The two modes take turns, so a slow drift of the machine's speed affects both rows
        // alike.
        for (int i = 0; i < h.Repeats(); ++i) {
            double s = LaunchOnce(h, package, data, server->baseUrl(), "jvm", &jvm);
            // A launch of 0.3 s gives (0.3 - 0.2) * 70 = 7 frames beyond the delay.
            row.samples.push_back((s - kDelay) * kFps);
            s = LaunchOnce(h, package, data, fakeServer->baseUrl(), "fake", &fake);
            scripted.samples.push_back((s - kDelay) * kFps);
        }
        Describe(row, jvm);
        Describe(scripted, fake);
        // The contexts have to be added before this point, as the move leaves `row` empty of its
        // data.
        h.report.Add(std::move(row));
        rowDone = true;
        h.report.Add(std::move(scripted));
    } catch (const std::exception& e) {
        // One failed launch fails both rows, even if earlier rounds gave samples. A row already
        // added must not be reported a second time as failed.
        if (!rowDone) h.report.Fail(std::move(row), e.what());
        h.report.Fail(std::move(scripted), e.what());
    }
}

}  // namespace bench
