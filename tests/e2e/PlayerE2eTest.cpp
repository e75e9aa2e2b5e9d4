// End to end: the player binary with the real JVM and the desktop Java side,
// against the reference server serving the packed demo content, as a user runs
// it. The suites read what a user could look at: the player's output, the data
// directory (downloaded files, version.txt, analytics.jsonl written by the Java
// side) and the server's request counts.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HeldPort.h"
#include "Png.h"
#include "ScreenLayout.h"
#include "packer/PackageWriter.h"
#include "packer/Packer.h"
#include "packer/Publish.h"
#include "packer/SourceFolder.h"
#include "platform/crypto/Digests.h"
#include "platform/engine/Crypto.h"
#include "platform/http/ByteProgress.h"
#include "platform/json/Value.h"
#include "platform/testing/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using e2e::ChildProcess;
using plat::http::ServerProcess;
using namespace std::chrono_literals;

// Generous limits: a slow machine makes a run slower, never a failure.
constexpr auto kLaunchLimit = 240s;
constexpr auto kLineLimit = 120s;

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Md5OfFile(const fs::path& p) {
    return plat::crypto::Md5Hex(ReadFile(p));
}

// A version list: its version line and its entries in order.
struct List {
    std::string version;
    std::vector<std::pair<std::string, std::string>> entries;  // path, md5
    std::optional<std::string> Md5Of(const std::string& path) const {
        for (const auto& [p, m] : entries)
            if (p == path) return m;
        return std::nullopt;
    }
};

List ReadList(const fs::path& p) {
    List l;
    std::istringstream in(ReadFile(p));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto comma = line.find(',');
        if (comma == std::string::npos) continue;
        std::string a = line.substr(0, comma), b = line.substr(comma + 1);
        if (a == "version")
            l.version = b;
        else
            l.entries.emplace_back(a, b);
    }
    return l;
}

fs::path NewTempDir(const std::string& what) {
    std::random_device rd;
    fs::path p = fs::temp_directory_path() /
                 ("shell-e2e-" + what + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(p);
    return p;
}

// The demo content, packed once for the whole binary by the demo script.
struct DemoContent {
    fs::path root;
    fs::path package;  // the app package, 1.0.2
    fs::path release;  // what the content server serves, 1.0.3
    fs::path level;    // the on-demand build
    List appList, releaseList, levelList;
    // Files of the release that the app package lacks or holds in another version,
    // in list order: what a first launch must fetch.
    std::vector<std::pair<std::string, std::string>> changed;

    static const DemoContent& Get() {
        static const std::unique_ptr<DemoContent> content = Pack();
        return *content;
    }
    DemoContent() = default;
    DemoContent(const DemoContent&) = delete;
    ~DemoContent() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

private:
    static std::unique_ptr<DemoContent> Pack() {
        auto made = std::make_unique<DemoContent>();
        DemoContent& c = *made;
        c.root = NewTempDir("demo");
        ChildProcess pack({std::string(SHELL_SOURCE_DIR) + "/scripts/demo", "pack",
                           SHELL_BINARY_DIR, c.root.string()});
        auto status = pack.Wait(300s);
        if (status != 0)
            throw std::runtime_error("scripts/demo pack failed:\n" + pack.Transcript());
        c.package = c.root / "app" / "app.apk";
        c.release = c.root / "release" / "content";
        c.level = c.root / "level" / "content";
        c.appList = ReadList(c.root / "app" / "content" / "Version.txt");
        c.releaseList = ReadList(c.release / "Version.txt");
        c.levelList = ReadList(c.level / "Level.txt");
        for (const auto& [path, md5] : c.releaseList.entries)
            if (c.appList.Md5Of(path) != md5) c.changed.emplace_back(path, md5);
        return made;
    }
};

struct Event {
    std::string name, param, value;
};

class PlayerE2eTest : public testing::Test {
protected:
    void SetUp() override {
        demo = &DemoContent::Get();
        ASSERT_EQ(demo->appList.version, "1.0.2");
        ASSERT_EQ(demo->releaseList.version, "1.0.3");
        ASSERT_GE(demo->changed.size(), 3u) << "the demo release must change a few files";
        tmp = NewTempDir("run");
        data = tmp / "data";
    }
    void TearDown() override {
        server.reset();
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(tmp, ec);
        }
    }

    // The reference server on a free port with the demo release (or `release`).
    void StartServer(std::optional<fs::path> release = std::nullopt,
                     std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--release", (release ? *release : demo->release).string(),
                                         "--level", demo->level.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<ServerProcess>(args);
    }

    std::unique_ptr<ChildProcess> StartPlayer(const std::string& serverUrl,
                                              std::vector<std::string> extra = {"--consent",
                                                                                "agree"},
                                              std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args = {std::string(SHELL_BINARY_DIR) + "/player/shell_player",
                                         "--package",
                                         demo->package.string(),
                                         "--data",
                                         data.string(),
                                         "--server",
                                         serverUrl,
                                         "--timeout",
                                         "200"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(args, std::move(env));
    }

    // Runs one launch to its end and returns the exit status (nothing: it hung).
    std::optional<int> RunLaunch(std::vector<std::string> extra = {"--consent", "agree"}) {
        auto player = StartPlayer(server->baseUrl(), std::move(extra));
        auto status = player->Wait(kLaunchLimit);
        last = player->Transcript();
        return status;
    }

    // Analytics events the Java side wrote, in order.
    std::vector<Event> Analytics() const {
        std::vector<Event> out;
        std::istringstream in(ReadFile(data / "analytics.jsonl"));
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            auto v = plat::json::Value::Parse(line);
            const auto& p = v.At("params").AsArray().at(0);
            out.push_back({v.At("eventName").AsString(), p.At("paramName").AsString(),
                           p.At("paramValue").AsString()});
        }
        return out;
    }
    static size_t Count(const std::vector<Event>& events, const std::string& name,
                        const std::string& param = {}, const std::string& value = {}) {
        return std::count_if(events.begin(), events.end(), [&](const Event& e) {
            return e.name == name && (param.empty() || e.param == param) &&
                   (value.empty() || e.value == value);
        });
    }

    // Requests for update content (not the lists, not the on-demand files).
    std::map<std::string, uint64_t> ContentRequests() const {
        std::map<std::string, uint64_t> out;
        for (const auto& [path, n] : server->Stats().paths) {
            if (path.rfind("/res/", 0) != 0) continue;
            std::string file = path.substr(5);
            // The lists and what is beside them (sizes, signatures) are read at every check.
            const bool besideList = file.rfind("Version.txt", 0) == 0 || file.rfind("Level.txt", 0) == 0;
            if (besideList || demo->levelList.Md5Of(file)) continue;
            out[file] = n;
        }
        return out;
    }

    // Every changed file is stored with the release's digest, version.txt says 1.0.3,
    // and no temporary file of an interrupted write is left.
    void ExpectDataComplete() {
        for (const auto& [path, md5] : demo->changed) {
            ASSERT_TRUE(fs::exists(data / path)) << path << "\n" << last;
            EXPECT_EQ(Md5OfFile(data / path), md5) << path;
        }
        List stored = ReadList(data / "version.txt");
        EXPECT_EQ(stored.version, "1.0.3");
        for (const auto& [path, md5] : demo->changed) EXPECT_EQ(stored.Md5Of(path), md5) << path;
        for (const auto& entry : fs::recursive_directory_iterator(data))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos)
                << entry.path();
    }

    const DemoContent* demo = nullptr;
    fs::path tmp, data;
    std::unique_ptr<ServerProcess> server;
    std::string last;  // the last run's output, for failure messages
};

TEST_F(PlayerE2eTest, FirstLaunchFetchesExactlyTheChangedFilesAndTheSecondNothing) {
    StartServer();
    ASSERT_EQ(RunLaunch(), 0) << last;
    EXPECT_NE(last.find("player: the game quit"), std::string::npos) << last;

    std::map<std::string, uint64_t> expected;
    for (const auto& [path, md5] : demo->changed) expected[path] = 1;
    EXPECT_EQ(ContentRequests(), expected);
    ExpectDataComplete();
    // The download's line ends with every byte it moved.
    uint64_t total = 0;
    for (const auto& [path, md5] : demo->changed) total += fs::file_size(data / path);
    const std::string size = plat::http::ByteProgress::FormatBytes(static_cast<double>(total));
    EXPECT_NE(last.find("download: done, " + size + " of " + size), std::string::npos) << last;
    // Files the package already holds in the release's version are not stored.
    for (const auto& [path, md5] : demo->releaseList.entries) {
        if (demo->appList.Md5Of(path) == md5) {
            EXPECT_FALSE(fs::exists(data / path)) << path;
        }
    }

    auto first = Analytics();
    std::vector<std::string> road;
    for (const auto& e : first)
        if (e.name == "GameProgress" || e.name == "EnterGame" || e.name.rfind("loading_", 0) == 0 ||
            e.name == "b_first_show_agreement")
            road.push_back(e.name + "/" + e.param + "/" +
                           (e.name == "loading_scene_close" ? "" : e.value));
    std::vector<std::string> expectedRoad = {
        "loading_scene_show/loading_scene_show/loading_scene_show",
        "b_first_show_agreement/b_first_show_agreement/b_first_show_agreement",
        "EnterGame/EnterGame/EnterGame",
        "GameProgress/CheckVersion/Begin",
        "GameProgress/CheckVersion/End",
        "GameProgress/DownLoadFiles/Begin",
        "GameProgress/DownLoadFiles/End",
        "GameProgress/LoadAllAsset/Begin",
        "GameProgress/LoadAllAsset/End",
        "loading_scene_close/time/",
    };
    EXPECT_EQ(road, expectedRoad) << last;

    // Second launch: everything is current.
    server->ResetStats();
    ASSERT_EQ(RunLaunch({}), 0) << last;
    EXPECT_TRUE(ContentRequests().empty()) << last;
    EXPECT_EQ(server->Stats().Count("/res/Version.txt"), 1u);
    auto both = Analytics();
    std::vector<Event> second(both.begin() + static_cast<std::ptrdiff_t>(first.size()), both.end());
    EXPECT_EQ(Count(second, "GameProgress", "DownLoadFiles"), 0u);
    EXPECT_EQ(Count(second, "b_first_show_agreement"), 0u);  // agreed on the first run
    EXPECT_EQ(Count(second, "GameProgress", "LoadAllAsset", "End"), 1u);
    EXPECT_EQ(Count(second, "loading_scene_close"), 1u);
    ExpectDataComplete();
}

TEST_F(PlayerE2eTest, ServerDownAtStartShowsThePanelAndTheRetryKeyFinishesTheLaunch) {
    HeldPort down;  // nothing listens there
    const int port = down.port();
    const std::string url = down.url();

    auto player = StartPlayer(url);
    ASSERT_TRUE(
        player->WaitForLineContaining("panel: network error (press r to retry)", kLineLimit))
        << player->Transcript();

    // The server comes up on that port; the launch waits for the user.
    down.Release();
    ChildProcess up({ServerProcess::FindBinary(), "--port", std::to_string(port), "--settings",
                     ServerProcess::BuildSettingsPath(), "--release", demo->release.string(),
                     "--level", demo->level.string()});
    ASSERT_TRUE(up.WaitForLineContaining("listening on", kLineLimit)) << up.Transcript();
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(player->Wait(0s)) << "the launch went on without the retry key";
    EXPECT_FALSE(fs::exists(data / "version.txt"));

    player->Send("r\n");
    auto status = player->Wait(kLaunchLimit);
    last = player->Transcript();
    ASSERT_EQ(status, 0) << last;
    EXPECT_NE(last.find("panel: network error closed"), std::string::npos);
    ExpectDataComplete();
    auto events = Analytics();
    EXPECT_EQ(Count(events, "GameProgress", "CheckVersion", "Begin"), 1u);  // the retry sends none
    EXPECT_EQ(Count(events, "GameProgress", "CheckVersion", "End"), 1u);
    up.Kill(SIGTERM);
    up.Wait(10s);
}

// A list key that was asked for but cannot be used stops the player before the launch:
// it must never turn into lists used unsigned.
TEST_F(PlayerE2eTest, AListKeyThatCannotBeUsedStopsThePlayer) {
    StartServer();
    struct Case {
        const char* what;
        std::string text;
        const char* said;
    } cases[] = {
        {"empty file", "\n", "is empty"},
        {"no Ed25519 key", "not a key", "not an Ed25519 public key"},
    };
    for (const auto& c : cases) {
        const fs::path key = tmp / "list-key.pem";
        std::ofstream(key) << c.text;
        auto player = StartPlayer(server->baseUrl(), {"--consent", "agree", "--list-key", key.string()});
        auto status = player->Wait(kLaunchLimit);
        last = player->Transcript();
        EXPECT_EQ(status, 1) << c.what << "\n" << last;
        std::string err = player->StderrText();
        EXPECT_NE(err.find(c.said), std::string::npos) << c.what << "\n" << err;
        EXPECT_FALSE(fs::exists(data / "version.txt")) << c.what;
    }
}

// A player given the update server's answer key runs the launch on answers signed with
// it, and stops with the cause on answers nobody signed (a server, or someone in the
// network path, that does not hold the key).
TEST_F(PlayerE2eTest, WithTheAnswerKeyOnlyAnswersSignedForTheQueryAreUsed) {
    const fs::path keys = demo->root / "keys";
    const std::vector<std::string> player = {"--consent", "agree", "--exit-on-error",
                                             "--answer-key",
                                             (keys / "answer-signing.pub.pem").string()};
    StartServer(std::nullopt, {"--answer-key", (keys / "answer-signing.pem").string()});
    ASSERT_EQ(RunLaunch(player), 0) << last;
    EXPECT_NE(last.find("update server answers: signed"), std::string::npos) << last;
    ExpectDataComplete();

    fs::remove_all(data);
    StartServer();
    EXPECT_EQ(RunLaunch(player), 1) << last;
    EXPECT_NE(last.find("server-content: the answer of http://127.0.0.1:"), std::string::npos)
        << last;
    EXPECT_NE(last.find("is not used: it carries no signature"), std::string::npos) << last;
    EXPECT_FALSE(fs::exists(data / "version.txt"));
}

// Where no retry key can come (CI, a pipe at its end) or the caller asks for it, a
// failed launch ends with status 1 and its cause instead of waiting on the panel.
TEST_F(PlayerE2eTest, AFailedLaunchEndsWithStatusOneAndItsCauseWhenNoKeyCanCome) {
    HeldPort down;  // nothing listens there
    const std::string url = down.url();
    struct Case {
        const char* what;
        bool closeInput;
        std::vector<std::string> extra;
    } cases[] = {
        {"standard input closed", true, {"--consent", "agree"}},
        {"--exit-on-error, input open", false, {"--consent", "agree", "--exit-on-error"}},
    };
    for (const auto& c : cases) {
        auto player = StartPlayer(url, c.extra);
        if (c.closeInput) player->CloseInput();
        auto status = player->Wait(kLaunchLimit);
        last = player->Transcript();
        ASSERT_EQ(status, 1) << c.what << "\n" << last;
        EXPECT_NE(last.find("panel: network error (press r to retry)"), std::string::npos) << last;
        std::string err = player->StderrText();
        EXPECT_NE(err.find("shell_player: the launch failed"), std::string::npos) << err;
        EXPECT_NE(err.find("onnect"), std::string::npos) << c.what << ": no cause in\n" << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// The consent question's links: the app's dialog would open the page; the player prints
// its address, on the host the player was sent to (the build's pages base, moved there).
TEST_F(PlayerE2eTest, TheConsentQuestionsLinksPrintThePagesOnTheServersHost) {
    StartServer();
    auto player = StartPlayer(server->baseUrl(), {"--consent", "ask", "--view", "terminal"});
    ASSERT_TRUE(player->WaitForLineContaining("do you agree?", kLineLimit)) << player->Transcript();
    struct Case {
        const char* key;
        std::string line;
    } cases[] = {
        {"p", "page: privacy policy " + server->baseUrl() + "/pages/private?package_name="},
        {"u", "page: user agreement " + server->baseUrl() + "/pages/user?package_name="},
    };
    for (const auto& c : cases) {
        player->Send(c.key);
        auto line = player->WaitForLineContaining(c.line, kLineLimit);
        EXPECT_TRUE(line) << c.key << "\n" << player->Transcript();
    }
    player->Send("y");  // the question stayed open through the links
    auto status = player->Wait(kLaunchLimit);
    last = player->Transcript();
    EXPECT_EQ(status, 0) << last;
}

// -q keeps the story and the screen off the console; --log game adds the game's own log
// lines (on stderr without a terminal) and none of the shell's, the engine's or the Java side's.
TEST_F(PlayerE2eTest, QuietWithTheGamesLogShowsOnlyTheGamesLines) {
    StartServer();
    auto player = StartPlayer(server->baseUrl(),
                              {"--consent", "agree", "--view", "terminal", "-q", "--log", "game"});
    auto status = player->Wait(kLaunchLimit);
    last = player->Transcript();
    ASSERT_EQ(status, 0) << last;
    EXPECT_EQ(player->StdoutText(), "") << last;
    std::istringstream err(player->StderrText());
    size_t lines = 0;
    for (std::string line; std::getline(err, line); ++lines)
        EXPECT_EQ(line.find(" [demo] "), 3u) << "not the game's: " << line;
    EXPECT_GE(lines, 3u) << last;
    EXPECT_NE(last.find("[I] [demo] hot-update code running on resources 1.0.3"), std::string::npos)
        << last;
}

// --json: one line on stdout, and nothing else there, says how the run ended.
TEST_F(PlayerE2eTest, TheJsonResultSaysHowTheRunEnded) {
    struct Case {
        const char* what;
        bool serverUp;
        int status;
        const char* result;
        const char* causeKind;  // nullptr: none
        const char* resVersion;
    } cases[] = {
        {"the game quit", true, 0, "quit", nullptr, "1.0.3"},
        {"no server, no key can come", false, 1, "failed", "network", "1.0.0.0"},
    };
    StartServer();
    const std::string url = server->baseUrl();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(data, ec);
        if (!c.serverUp) server.reset();
        auto player = StartPlayer(url, {"--consent", "agree", "--view", "terminal", "--json"});
        player->CloseInput();
        auto status = player->Wait(kLaunchLimit);
        last = player->Transcript();
        EXPECT_EQ(status, c.status) << last;
        auto lines = player->StdoutLines();
        ASSERT_EQ(lines.size(), 1u) << last;
        auto v = plat::json::Value::Parse(lines[0]);
        EXPECT_EQ(v.At("status").AsInt(), c.status);
        EXPECT_EQ(v.At("result").AsString(), c.result);
        EXPECT_EQ(v.At("resVersion").AsString(), c.resVersion);
        if (c.causeKind) {
            EXPECT_EQ(v.At("cause").At("kind").AsString(), c.causeKind);
            EXPECT_NE(v.At("error").AsString().find("the launch failed"), std::string::npos);
        } else {
            EXPECT_TRUE(v.At("cause").IsNull());
            EXPECT_TRUE(v.At("error").IsNull());
        }
        EXPECT_EQ(player->StderrText(), "") << "the end is told once, in the JSON";
    }
}

TEST_F(PlayerE2eTest, RefusedConsentQuitsWithStatusZero) {
    StartServer();
    ASSERT_EQ(RunLaunch({"--consent", "refuse"}), 0) << last;
    EXPECT_NE(last.find("player: consent refused, the app quits"), std::string::npos) << last;
    auto stats = server->Stats();
    EXPECT_EQ(stats.requests, 0u);  // not even the version query
    EXPECT_FALSE(fs::exists(data / "version.txt"));
    if (fs::exists(data / "analytics.jsonl")) {
        EXPECT_EQ(Count(Analytics(), "loading_scene_show"), 0u);
        EXPECT_EQ(Count(Analytics(), "EnterGame"), 0u);
    }
}

TEST_F(PlayerE2eTest, LaunchKilledMidDownloadEndsCorrectOnTheNextRunWithoutRefetching) {
    StartServer();
    // The last changed file trickles in, so the kill meets its download.
    const auto& [slowPath, slowMd5] = demo->changed.back();
    server->AddFault(R"({"path":"/res/)" + slowPath + R"(","kind":"throttle","rate":16})");

    auto player = StartPlayer(server->baseUrl());
    auto deadline = std::chrono::steady_clock::now() + kLineLimit;
    // Several files are in flight at once: wait until the slow one has started and every
    // file before it is stored (they are committed in list order).
    auto othersStored = [&] {
        for (size_t i = 0; i + 1 < demo->changed.size(); ++i)
            if (!fs::exists(data / demo->changed[i].first)) return false;
        return true;
    };
    while (server->Stats().Count("/res/" + slowPath) == 0 || !othersStored()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << player->Transcript();
        ASSERT_FALSE(player->Wait(0s)) << player->Transcript();
        std::this_thread::sleep_for(20ms);
    }
    // Some bytes of it are on disk (the partial file the next run resumes).
    while (!fs::exists(data / (slowPath + "." + slowMd5 + ".part")) ||
           fs::file_size(data / (slowPath + "." + slowMd5 + ".part")) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << player->Transcript();
        std::this_thread::sleep_for(20ms);
    }
    player->Kill(SIGKILL);
    ASSERT_EQ(player->Wait(30s), 128 + SIGKILL);

    // The files before it are stored whole; it is not; the list is not yet rewritten.
    std::vector<std::string> stored;
    for (size_t i = 0; i + 1 < demo->changed.size(); ++i) {
        const auto& [path, md5] = demo->changed[i];
        ASSERT_TRUE(fs::exists(data / path)) << path << "\n" << player->Transcript();
        EXPECT_EQ(Md5OfFile(data / path), md5) << path;
        stored.push_back(path);
    }
    EXPECT_FALSE(fs::exists(data / slowPath));
    EXPECT_FALSE(fs::exists(data / "version.txt"));

    server->ClearFaults();
    server->ResetStats();
    ASSERT_EQ(RunLaunch(), 0) << last;
    auto requests = ContentRequests();
    for (const auto& path : stored) EXPECT_EQ(requests.count(path), 0u) << path << " fetched again";
    // Asked for once, for the rest after the kept bytes.
    EXPECT_EQ(requests[slowPath], 1u);
    EXPECT_NE(server->Log().find("GET /res/" + slowPath + " -> 206"), std::string::npos)
        << server->Log();
    EXPECT_FALSE(fs::exists(data / (slowPath + "." + slowMd5 + ".part")));
    ExpectDataComplete();
}

// Copies of the downloaded release damaged on the phone: the manifest no longer opens,
// the hot-update module holds the package's older module. Neither gives way to the
// package's file: each is fetched again and the release runs whole. When the fetch fails,
// the panel's retry fetches it.
TEST_F(PlayerE2eTest, DamagedDownloadedManifestAndModuleAreFetchedAgainNotTakenFromThePackage) {
    const std::string manifest = "Android", module = "appres/hybrid/assembly-csharp.dll.bytes";
    ASSERT_NE(demo->appList.Md5Of(manifest), demo->releaseList.Md5Of(manifest));
    ASSERT_NE(demo->appList.Md5Of(module), demo->releaseList.Md5Of(module));
    StartServer();
    ASSERT_EQ(RunLaunch(), 0) << last;
    const std::string listed = ReadFile(data / "version.txt");
    std::ofstream(data / manifest, std::ios::binary | std::ios::trunc) << "rotten";
    fs::copy_file(demo->root / "app" / "content" / module, data / module,
                  fs::copy_options::overwrite_existing);
    server->ResetStats();
    ASSERT_EQ(RunLaunch({}), 0) << last;
    EXPECT_EQ(ContentRequests(), (std::map<std::string, uint64_t>{{manifest, 1}, {module, 1}}))
        << last;
    ExpectDataComplete();
    EXPECT_EQ(ReadFile(data / "version.txt"), listed);
    std::string log = ReadFile(data / "player.log");
    for (const auto& path : {manifest, module}) {
        EXPECT_NE(log.find("Downloaded copy " + path + " is damaged ("), std::string::npos) << path;
        EXPECT_NE(log.find("Downloaded copy " + path + " is fetched again"), std::string::npos)
            << path;
    }

    // Damaged again while the server cannot give it: the panel, and its retry fetches it.
    std::ofstream(data / module, std::ios::binary | std::ios::trunc) << "rotten";
    server->ResetStats();
    server->AddFault(R"({"path":"/res/)" + module + R"(","kind":"notfound","count":1})");
    auto player = StartPlayer(server->baseUrl(), {});
    ASSERT_TRUE(
        player->WaitForLineContaining("panel: network error (press r to retry)", kLineLimit))
        << player->Transcript();
    player->Send("r\n");
    auto status = player->Wait(kLaunchLimit);
    last = player->Transcript();
    ASSERT_EQ(status, 0) << last;
    EXPECT_EQ(ContentRequests(), (std::map<std::string, uint64_t>{{module, 2}})) << last;
    ExpectDataComplete();
}

// At equal versions the downloaded list vouches for its copies without a digest. A module
// planted among them, with that list edited to vouch for it, is still refused at load: it is
// not what this launch's signed server list names. It is fetched again and the release's
// code runs.
TEST_F(PlayerE2eTest, APlantedModuleThatTheRecordVouchesForIsCheckedAgainstTheSignedList) {
    const std::string manifest = "Android", module = "appres/hybrid/assembly-csharp.dll.bytes";
    const std::string listKey = (demo->root / "keys" / "list-signing.pub.pem").string();
    StartServer();
    ASSERT_EQ(RunLaunch({"--consent", "agree", "--list-key", listKey}), 0) << last;
    // The packaged module and manifest: real files of the game, only not this release's.
    std::string record = ReadFile(data / "version.txt");
    for (const auto& path : {manifest, module}) {
        fs::copy_file(demo->root / "app" / "content" / path, data / path,
                      fs::copy_options::overwrite_existing);
        const std::string released = *demo->releaseList.Md5Of(path);
        const auto at = record.find(path + "," + released);
        ASSERT_NE(at, std::string::npos) << record;
        record.replace(at + path.size() + 1, released.size(), Md5OfFile(data / path));
    }
    std::ofstream(data / "version.txt", std::ios::binary | std::ios::trunc) << record;
    server->ResetStats();
    ASSERT_EQ(RunLaunch({"--list-key", listKey}), 0) << last;
    auto requests = ContentRequests();
    for (const char* signature : {"Version.txt.sig", "Level.txt.sig"}) requests.erase(signature);
    EXPECT_EQ(requests, (std::map<std::string, uint64_t>{{manifest, 1}, {module, 1}})) << last;
    for (const auto& path : {manifest, module})
        EXPECT_EQ(Md5OfFile(data / path), *demo->releaseList.Md5Of(path)) << path;
    const std::string log = ReadFile(data / "player.log");
    EXPECT_NE(log.find("module Assembly-CSharp.dll does not match the signed server list"),
              std::string::npos);
    EXPECT_NE(log.find("manifest does not match the signed server list"), std::string::npos);
}

// A later release drops a bundle and changes the config; then the server goes back to the
// release before it. The dropped bundle's copy leaves the phone with the update, and the
// server gone back changes nothing: the later release stays whole.
// `shell_packer publish` while a launch downloads: the server switches to the new
// release without a restart, and the launch finishes on the one it began with (its
// files were all asked for after the switch); the next launch takes the new one.
TEST_F(PlayerE2eTest, ALaunchDownloadingAcrossAPublishFinishesOnTheReleaseItBeganWith) {
    const fs::path site = tmp / "site";
    auto publish = [&](const fs::path& source) {
        packer::PublishOptions o;
        o.pack.sourceDir = source;
        o.pack.settingsFile = ServerProcess::BuildSettingsPath();
        o.site = site;
        return packer::Publish(o);
    };
    publish(demo->root / "stage" / "release");  // 1.0.3
    // 1.0.4: the same sources with another game config.
    const fs::path next = tmp / "stage-1.0.4";
    fs::copy(demo->root / "stage" / "release", next, fs::copy_options::recursive);
    std::string build = ReadFile(next / "build.json");
    build.replace(build.find("\"1.0.3\""), 7, "\"1.0.4\"");
    std::ofstream(next / "build.json", std::ios::trunc) << build;
    std::ofstream(next / "AppRes" / "Config" / "Game.txt", std::ios::app) << "weekly_bonus=5\n";

    StartServer(site / "current");
    // Each changed file is answered 1.5 s after it is first asked for: the switch comes meanwhile.
    for (const auto& [path, md5] : demo->changed)
        server->AddFault(R"({"path":"/res/)" + path + R"(","kind":"stall","seconds":1.5,"count":1})");
    auto player = StartPlayer(server->baseUrl());
    ASSERT_TRUE(player->WaitForLineContaining("launch: downloading", kLineLimit))
        << player->Transcript();
    EXPECT_EQ(publish(next).previous, "1.0.3");
    auto status = player->Wait(kLaunchLimit);
    last = player->Transcript();
    ASSERT_EQ(status, 0) << last;
    ExpectDataComplete();

    ASSERT_EQ(RunLaunch({}), 0) << last;
    EXPECT_EQ(ReadList(data / "version.txt").version, "1.0.4") << last;
}

TEST_F(PlayerE2eTest, AFileThatLeavesTheReleaseLeavesThePhoneAndAServerGoneBackChangesNothing) {
    const std::string dropped = "appres/event/summer.prefab", config = "appres/config/game.txt";
    ASSERT_TRUE(demo->releaseList.Md5Of(dropped));
    ASSERT_FALSE(demo->appList.Md5Of(dropped));
    // 1.0.4: the demo release without the bundle and with another config.
    const fs::path stage = tmp / "stage-1.0.4";
    fs::copy(demo->root / "stage" / "release", stage, fs::copy_options::recursive);
    std::istringstream in(ReadFile(stage / "build.json"));
    std::string build;
    for (std::string line; std::getline(in, line);) {
        if (line.find("Summer") != std::string::npos) continue;
        if (auto at = line.find("\"1.0.3\""); at != std::string::npos) line.replace(at, 7, "\"1.0.4\"");
        build += line + "\n";
    }
    std::ofstream(stage / "build.json", std::ios::trunc) << build;
    std::ofstream(stage / "AppRes" / "Config" / "Game.txt", std::ios::app) << "weekly_bonus=5\n";
    packer::PackOptions o;
    o.sourceDir = stage;
    o.outDir = tmp / "release-1.0.4";
    o.settingsFile = ServerProcess::BuildSettingsPath();
    packer::Pack(o);
    const fs::path later = o.outDir / "content";
    const List laterList = ReadList(later / "Version.txt");
    ASSERT_EQ(laterList.version, "1.0.4");
    ASSERT_FALSE(laterList.Md5Of(dropped));

    StartServer();
    ASSERT_EQ(RunLaunch(), 0) << last;
    ASSERT_TRUE(fs::exists(data / dropped));

    StartServer(later);
    ASSERT_EQ(RunLaunch({}), 0) << last;
    const std::string listed = ReadFile(data / "version.txt");
    const List stored = ReadList(data / "version.txt");
    EXPECT_EQ(stored.version, "1.0.4");
    EXPECT_FALSE(stored.Md5Of(dropped));
    EXPECT_FALSE(fs::exists(data / dropped));
    EXPECT_EQ(Md5OfFile(data / config), *laterList.Md5Of(config));
    EXPECT_NE(ReadFile(data / "player.log").find("downloaded copies that no list names any more"),
              std::string::npos);

    // The server goes back to 1.0.3.
    StartServer();
    ASSERT_EQ(RunLaunch({}), 0) << last;
    EXPECT_TRUE(ContentRequests().empty()) << last;
    EXPECT_EQ(ReadFile(data / "version.txt"), listed);
    EXPECT_EQ(Md5OfFile(data / config), *laterList.Md5Of(config));
    EXPECT_FALSE(fs::exists(data / dropped));
    EXPECT_NE(ReadFile(data / "player.log")
                  .find("The server offers an older release (1.0.3) than the downloaded one "
                        "(1.0.4); the downloaded release stays in use"),
              std::string::npos);
}

// The hot-update module bundle of a module built from `lua` with the module-image
// tool, sealed by the packer with the build's key, as a release would carry it.
std::string BuildModuleBundle(const fs::path& dir, const std::string& lua) {
    fs::create_directories(dir / "src" / "appres" / "hybrid");
    std::ofstream(dir / "Intruder.lua") << lua;
    ChildProcess tool({std::string(SHELL_BINARY_DIR) + "/tools/modimage/shell_modimage", "build",
                       (dir / "Intruder.lua").string(), "--name", "Assembly-CSharp", "--version",
                       "1.0.3", "--out",
                       (dir / "src" / "appres" / "hybrid" / "Assembly-CSharp.dll.bytes").string()});
    if (tool.Wait(60s) != 0) throw std::runtime_error(tool.Transcript());
    packer::SourceFolder src(dir / "src", "Android", "1.0.3");
    src.AddText("appres/hybrid/Assembly-CSharp.dll.bytes",
                ReadFile(dir / "src" / "appres" / "hybrid" / "Assembly-CSharp.dll.bytes"))
        .Write();
    packer::PackOptions o;
    o.sourceDir = dir / "src";
    o.outDir = dir / "out";
    o.settingsFile = ServerProcess::BuildSettingsPath();
    packer::Pack(o);
    return ReadFile(dir / "out" / "content" / "appres" / "hybrid" / "assembly-csharp.dll.bytes");
}

// Code that, if it ever ran, would say so in the analytics and end the app with 42.
constexpr const char* kIntruder =
    "Shell.SdkMgr.Instance:ReportData(\"intruder_ran\", \"intruder\", \"yes\")\n"
    "Shell.Application.Quit(42)\n";

class PlayerE2eHotCodeTest : public PlayerE2eTest {
protected:
    // A copy of the release whose hot-update module bundle is replaced by `bytes`;
    // with `relist` the version list names the new digest, else the old one.
    fs::path ReleaseWithModule(const std::string& bytes, bool relist) {
        fs::path copy = tmp / "release";
        fs::copy(demo->release, copy, fs::copy_options::recursive);
        module = "appres/hybrid/assembly-csharp.dll.bytes";
        std::ofstream(copy / module, std::ios::binary | std::ios::trunc) << bytes;
        if (relist) {
            std::string list = "version," + demo->releaseList.version + "\n";
            for (const auto& [p, m] : demo->releaseList.entries)
                list += p + "," + (p == module ? Md5OfFile(copy / module) : m) + "\n";
            std::ofstream(copy / "Version.txt", std::ios::binary | std::ios::trunc) << list;
        }
        return copy;
    }
    std::string module;
    std::string serverUrl;  // where the player is sent when no server runs
};

// The control case: code that the list names with its real digest is loaded and runs,
// so the refusal below is the digest check at work, not a module that cannot run.
TEST_F(PlayerE2eHotCodeTest, ListedHotCodeIsLoadedAndRuns) {
    StartServer(ReleaseWithModule(BuildModuleBundle(tmp / "module", kIntruder), true));
    ASSERT_EQ(RunLaunch(), 42) << last;
    EXPECT_EQ(Count(Analytics(), "intruder_ran"), 1u) << last;
}

TEST_F(PlayerE2eHotCodeTest, HotCodeTamperedAfterListingIsRefusedAndNothingOfItRuns) {
    ASSERT_TRUE(demo->releaseList.Md5Of("appres/hybrid/assembly-csharp.dll.bytes"));
    StartServer(ReleaseWithModule(BuildModuleBundle(tmp / "module", kIntruder), false));

    auto player = StartPlayer(server->baseUrl());
    ASSERT_TRUE(
        player->WaitForLineContaining("panel: network error (press r to retry)", kLaunchLimit))
        << player->Transcript();
    // The retry key tries again and meets the same refusal.
    player->Send("r\n");
    ASSERT_TRUE(player->WaitForLine(
        [n = 0](const std::string& line) mutable {
            return line == "panel: network error (press r to retry)" && ++n == 2;
        },
        kLaunchLimit))
        << player->Transcript();
    player->Kill(SIGTERM);
    auto status = player->Wait(30s);
    last = player->Transcript();
    EXPECT_EQ(status, 130) << last;

    EXPECT_FALSE(fs::exists(data / module)) << "tampered bytes were stored";
    EXPECT_FALSE(fs::exists(data / "version.txt"));
    EXPECT_GE(server->Stats().Count("/res/" + module), 2u);  // fetched, refused, fetched again
    auto events = Analytics();
    EXPECT_EQ(Count(events, "intruder_ran"), 0u);
    EXPECT_EQ(Count(events, "GameProgress", "LoadAllAsset"), 0u);
    EXPECT_EQ(Count(events, "GameProgress", "DownLoadFiles", "End"), 0u);
}

// Every kind of launch failure shows its cause in one line beside the panel, ends a
// launch that cannot get a key with status 1 and that cause, and is reported to the
// analytics once, by its kind only. No line carries a signed query.
TEST_F(PlayerE2eHotCodeTest, EachKindOfFailureShowsItsCauseBesideThePanel) {
    struct Case {
        std::string kind;
        std::string detail;  // a fragment of the detail
        std::function<void()> arrange;  // starts the server, may change the package or data
    };
    std::string package = demo->package.string();
    std::vector<std::string> extra;  // options of the player the case needs
    const fs::path listKey = demo->root / "keys" / "list-signing.pub.pem";
    std::vector<Case> cases = {
        {"network", "/u3dupdate: ",
         [&] {
             StartServer();
             std::string url = server->baseUrl();
             server.reset();
             serverUrl = url;
         }},
        {"http-status", "HTTP 404 from http://127.0.0.1:",
         [&] {
             StartServer();
             server->AddFault(R"({"path":"/res/Version.txt","kind":"notfound"})");
         }},
        {"server-content", "Version.txt: ",
         [&] {
             fs::path copy = tmp / "release-bad-list";
             fs::copy(demo->release, copy, fs::copy_options::recursive);
             std::ofstream(copy / "Version.txt", std::ios::trunc) << "version,1.0.3\nno comma here\n";
             StartServer(copy);
         }},
        {"server-content", "does not match its statement",
         [&] {
             // Lists checked with a key they were not signed with.
             const fs::path other = tmp / "other-list-key.pem";
             ChildProcess gen({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out",
                               other.string()});
             ASSERT_EQ(gen.Wait(60s), 0) << gen.Transcript();
             ChildProcess pub({"/usr/bin/openssl", "pkey", "-in", other.string(), "-pubout",
                               "-out", (tmp / "other-list-key.pub.pem").string()});
             ASSERT_EQ(pub.Wait(60s), 0) << pub.Transcript();
             extra = {"--list-key", (tmp / "other-list-key.pub.pem").string()};
             StartServer();
         }},
        {"server-content", "Version.txt.sig cannot be fetched",
         [&] {
             fs::path copy = tmp / "release-unsigned";
             fs::copy(demo->release, copy, fs::copy_options::recursive);
             fs::remove(copy / "Version.txt.sig");
             extra = {"--list-key", listKey.string()};
             StartServer(copy);
         }},
        {"local-storage", "appres",
         [&] {
             // A file where the downloads need a folder: storing below it fails.
             fs::create_directories(data);
             std::ofstream(data / "appres") << "in the way";
             StartServer();
         }},
        {"package", "VersionFile/Version.txt",
         [&] {
             std::ofstream(tmp / "garbage.txt") << "version,1.0.2\nno comma here\n";
             packer::WritePackage(tmp / "bad.apk",
                                  {{"assets/VersionFile/Version.txt", tmp / "garbage.txt"}});
             package = (tmp / "bad.apk").string();
             StartServer();
         }},
        {"key", "cannot decrypt",
         [&] {
             // Package and release sealed with another key than the one built in (a
             // downloaded copy that does not open alone would give way to the package's).
             for (const char* build : {"app", "release"}) {
                 packer::PackOptions o;
                 o.sourceDir = demo->root / "stage" / build;
                 o.outDir = tmp / "other-key" / build;
                 o.key = "Other0Key1234567";
                 packer::Pack(o);
             }
             package = (tmp / "other-key" / "app" / "app.apk").string();
             StartServer(tmp / "other-key" / "release" / "content");
         }},
        {"hot-code", "Assembly-CSharp.dll",
         [&] {
             // Listed with its true digest, but its code fails as it loads.
             StartServer(ReleaseWithModule(
                 BuildModuleBundle(tmp / "module", "error(\"broken as it loads\")\n"), true));
         }},
    };
    ASSERT_TRUE(fs::exists(demo->root / "stage" / "app" / "build.json")) << "the demo's staged sources";
    ASSERT_TRUE(fs::exists(listKey));
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind + " (" + c.detail + ")");
        std::error_code ec;
        fs::remove_all(data, ec);
        fs::remove_all(tmp / "release", ec);
        package = demo->package.string();
        serverUrl.clear();
        extra.clear();
        c.arrange();
        std::string url = serverUrl.empty() ? server->baseUrl() : serverUrl;
        std::vector<std::string> args = {std::string(SHELL_BINARY_DIR) + "/player/shell_player",
                                         "--package", package, "--data", data.string(), "--server",
                                         url, "--consent", "agree", "--timeout", "200",
                                         "--exit-on-error"};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess player(args);
        auto status = player.Wait(kLaunchLimit);
        last = player.Transcript();
        server.reset();
        EXPECT_EQ(status, 1) << last;
        auto lines = player.StdoutLines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("cause: ", 0) == 0; }),
                  1)
            << last;
        auto cause = player.WaitForLineContaining("cause: ", 0s);
        ASSERT_TRUE(cause) << last;
        EXPECT_EQ(cause->rfind("cause: " + c.kind + ": ", 0), 0u) << *cause;
        EXPECT_NE(cause->find(c.detail), std::string::npos) << *cause;
        EXPECT_EQ(cause->find('?'), std::string::npos) << "a query in " << *cause;
        std::string err = player.StderrText();
        EXPECT_NE(err.find("shell_player: the launch failed: " + c.kind + ": "), std::string::npos)
            << err;
        auto events = Analytics();
        EXPECT_EQ(Count(events, "launch_failure"), 1u) << last;
        EXPECT_EQ(Count(events, "launch_failure", "kind", c.kind), 1u) << last;
        for (const auto& e : events)
            if (e.name == "launch_failure") {
                EXPECT_EQ(e.value.find('/'), std::string::npos);
            }
    }
}

// Game code that takes the scene over: it removes the launcher (as its own scene load
// would), then has a script error in a frame and quits later. The player keeps running
// the game without its launcher, shows the error as one line with its file and line,
// and hands back the game's own status.
constexpr const char* kSceneTaker =
    "local frames = 0\n"
    "Shell.Component(\"Keeper\", { Update = function(self)\n"
    "  frames = frames + 1\n"
    "  if frames == 3 then error(\"game error after the launcher is gone\") end\n"
    "  if frames == 6 then Shell.Application.Quit(7) end\n"
    "end })\n"
    "Shell.Component(\"DemoEntry\", { Start = function(self)\n"
    "  local keeper = Shell.Engine.CreateObject(\"Keeper\", nil)\n"
    "  keeper:DontDestroyOnLoad()\n"
    "  keeper:AddComponent(\"Keeper\")\n"
    "  Shell.Engine.Destroy(self.gameObject.parent)\n"
    "end })\n";

TEST_F(PlayerE2eHotCodeTest, AnErrorOfTheGameAfterTheLauncherIsGoneIsNotAFailedLaunch) {
    StartServer(ReleaseWithModule(BuildModuleBundle(tmp / "module", kSceneTaker), true));
    auto player = StartPlayer(server->baseUrl(), {"--consent", "agree"});
    EXPECT_EQ(player->Wait(kLaunchLimit), 7) << player->Transcript();
    last = player->Transcript();
    EXPECT_EQ(last.find("the launch cannot go on"), std::string::npos) << last;
    std::vector<std::string> shown;
    for (const auto& line : player->StdoutLines())
        if (line.find("script error") != std::string::npos) shown.push_back(line);
    EXPECT_EQ(shown, std::vector<std::string>{
                         "game: script error: Assembly-CSharp.dll:4: game error after the "
                         "launcher is gone (Keeper.Update)"})
        << last;
}

// A game team's start: `shell_packer init` gives a folder that packs, serves and
// runs under the player as it is, and the loading phase ends.
TEST_F(PlayerE2eTest, TheFolderThatInitWritesPacksAndRunsUnderThePlayer) {
    const std::string packer = std::string(SHELL_BINARY_DIR) + "/tools/packer/shell_packer";
    ChildProcess init({packer, "init", (tmp / "game").string()});
    ASSERT_EQ(init.Wait(60s), 0) << init.Transcript();
    ChildProcess again({packer, "init", (tmp / "game").string()});
    EXPECT_EQ(again.Wait(60s), 2) << "init must not write over a folder";
    EXPECT_NE(again.StderrText().find("not an empty folder"), std::string::npos) << again.Transcript();

    ChildProcess pack({packer, "pack", "--source", (tmp / "game").string(), "--out",
                       (tmp / "release").string(), "--quiet"});
    ASSERT_EQ(pack.Wait(60s), 0) << pack.Transcript();
    // A launch of the first release's package against the server serving `release`.
    auto launch = [&](const std::string& release) {
        server = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--release", (tmp / release / "content").string()});
        ChildProcess player({std::string(SHELL_BINARY_DIR) + "/player/shell_player", "--package",
                             (tmp / "release" / "app.apk").string(), "--data", data.string(),
                             "--server", server->baseUrl(), "--consent", "agree", "--timeout",
                             "200", "--exit-on-error"});
        player.CloseInput();
        auto status = player.Wait(kLaunchLimit);
        last = player.Transcript();
        return status;
    };
    ASSERT_EQ(launch("release"), 0) << last;
    EXPECT_NE(last.find("launch: loading finished"), std::string::npos) << last;
    EXPECT_EQ(Count(Analytics(), "loading_scene_close"), 1u) << last;
    EXPECT_NE(ReadFile(data / "player.log").find("[game] loading ended"), std::string::npos);

    // One step from a Lua edit to a release: raise the version, edit the code, pack;
    // the packer builds the module at the new version and the next launch runs it.
    auto edit = [](const fs::path& file, const std::string& from, const std::string& to) {
        std::string text = ReadFile(file);
        auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    edit(tmp / "game/build.json", "\"1.0.0\"", "\"1.0.1\"");
    edit(tmp / "game/hot/Assembly-CSharp.lua", "[game] loading ended", "[game] edited code ran");
    ChildProcess repack({packer, "pack", "--source", (tmp / "game").string(), "--out",
                         (tmp / "release2").string(), "--quiet"});
    ASSERT_EQ(repack.Wait(60s), 0) << repack.Transcript();
    ASSERT_EQ(launch("release2"), 0) << last;
    EXPECT_NE(ReadFile(data / "player.log").find("[game] edited code ran"), std::string::npos)
        << last;
    EXPECT_EQ(ReadList(data / "version.txt").version, "1.0.1");
}

// The entry object of game code that runs from a "Keeper" object, kept across scenes.
constexpr const char* kKeeperEntry =
    "Shell.Component(\"DemoEntry\", { Start = function(self)\n"
    "  local keeper = Shell.Engine.CreateObject(\"Keeper\", nil)\n"
    "  keeper:DontDestroyOnLoad()\n"
    "  keeper:AddComponent(\"Keeper\")\n"
    "end })\n";

// Game code that loads a scene of its own (the launcher goes with the old one), then
// uses the service layer as a game does: updated content, a bundle that only the
// download has, and an on-demand object. It reports each outcome and quits.
const std::string kSceneLoader = std::string(
    "local frames, done, quitting = 0, false, false\n"
    "local function report(name, value)\n"
    "  Shell.SdkMgr.Instance:ReportData(\"after_scene\", name, value)\n"
    "end\n"
    "Shell.Component(\"Keeper\", { Update = function(self)\n"
    "  frames = frames + 1\n"
    "  if frames == 2 then\n"
    "    Shell.AssetbundleLoader.LoadAssetBundleDependcy(\"AppRes/Scene/Lobby.unity\")\n"
    "    Shell.LevelLoadMgr.LoadLevelSync(\"Lobby\")\n"
    "  elseif frames == 4 then\n"
    "    report(\"scene\", Shell.Engine.Find(\"LobbyCamera\") and \"Lobby\" or \"none\")\n"
    "    local game = Shell.SimpleLoader.Load(\"AppRes/Config/Game.txt\")\n"
    "    report(\"game_txt\", game and game:text() or \"none\")\n"
    "    local summer = Shell.SimpleLoader.InstantiateGameObject(\"AppRes/Event/Summer\",\n"
    "      self.gameObject)\n"
    "    report(\"summer\", summer and summer.name or \"none\")\n"
    "    local downloader = Shell.VersionDownMgr.instance\n"
    "    if not downloader then report(\"chest\", \"no downloader\"); done = true; return end\n"
    "    downloader:InitDownLoad(function(ok)\n"
    "      if not ok then report(\"chest\", \"no list\"); done = true; return end\n"
    "      Shell.SimpleLoader.InstantiateGameObjectDown(\"LevelRes/Chest/Chest\", self.gameObject,\n"
    "        function(go) report(\"chest\", go and go.name or \"none\"); done = true end)\n"
    "    end)\n"
    "  elseif (done or frames > 1400) and not quitting then\n"
    "    quitting = true\n"
    "    if not done then report(\"chest\", \"timed out\") end\n"
    "    Shell.Application.Quit(0)\n"
    "  end\n"
    "end })\n") +
    kKeeperEntry;

TEST_F(PlayerE2eHotCodeTest, AfterTheGameLoadsItsOwnSceneTheDownloadedContentAndOnDemandServeIt) {
    StartServer(ReleaseWithModule(BuildModuleBundle(tmp / "module", kSceneLoader), true));
    ASSERT_EQ(RunLaunch(), 0) << last;
    std::map<std::string, std::string> outcome;
    for (const auto& e : Analytics())
        if (e.name == "after_scene") outcome[e.param] = e.value;
    const std::string released =
        ReadFile(fs::path(SHELL_SOURCE_DIR) / "content/demo/release/AppRes/Config/Game.txt");
    EXPECT_EQ(outcome["scene"], "Lobby") << last;
    EXPECT_EQ(outcome["game_txt"], released) << "the packaged copy was read, not the download";
    EXPECT_EQ(outcome["summer"], "Summer") << last;
    // The on-demand downloader answers too (its host went with the old scene).
    EXPECT_EQ(last.find("no on-demand downloader"), std::string::npos) << last;
    EXPECT_EQ(outcome["chest"], "Chest") << last;
}

// Game code that fetches the on-demand list and then asks the on-demand loader for
// the game settings, a file of the update; it reports what it got and quits (or says
// it waited in vain).
const std::string kOverlapAsker = std::string(
    "local frames, done = 0, false\n"
    "local function report(name, value)\n"
    "  Shell.SdkMgr.Instance:ReportData(\"overlap\", name, value)\n"
    "end\n"
    "Shell.Component(\"Keeper\", { Update = function(self)\n"
    "  frames = frames + 1\n"
    "  if frames == 2 then\n"
    "    Shell.VersionDownMgr.instance:InitDownLoad(function(ok)\n"
    "      report(\"list\", tostring(ok))\n"
    "      Shell.SimpleLoader.LoadByDown(\"AppRes/Config/Game.txt\", function(asset)\n"
    "        report(\"game_txt\", asset and asset:text() or \"none\"); done = true\n"
    "      end)\n"
    "    end)\n"
    "  elseif done or frames == 1400 then\n"
    "    if not done then report(\"game_txt\", \"never came\") end\n"
    "    Shell.Application.Quit(0)\n"
    "  end\n"
    "end })\n") +
    kKeeperEntry;

// An on-demand list that also names a file of the update (the content server has one
// file per path, the update's): that entry is refused with one error line naming it,
// the update's copy stays and the on-demand loader opens it.
TEST_F(PlayerE2eHotCodeTest, AnOnDemandEntryForAFileOfTheUpdateIsRefusedAndTheUpdateCopyServes) {
    const std::string path = "appres/config/game.txt";
    ASSERT_TRUE(demo->releaseList.Md5Of(path));
    const fs::path level = tmp / "level";
    fs::copy(demo->level, level, fs::copy_options::recursive);
    fs::create_directories(level / "appres/config");
    std::ofstream(level / path, std::ios::binary) << "the on-demand build's settings";
    std::ofstream(level / "Level.txt", std::ios::binary | std::ios::app)
        << path << "," << Md5OfFile(level / path) << "\n";
    fs::remove(level / "Level.txt.sig");
    server = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--release",
        ReleaseWithModule(BuildModuleBundle(tmp / "module", kOverlapAsker), true).string(),
        "--level", level.string()});

    ASSERT_EQ(RunLaunch(), 0) << last;
    std::map<std::string, std::string> outcome;
    for (const auto& e : Analytics())
        if (e.name == "overlap") outcome[e.param] = e.value;
    const std::string released =
        ReadFile(fs::path(SHELL_SOURCE_DIR) / "content/demo/release/AppRes/Config/Game.txt");
    EXPECT_EQ(outcome["list"], "true") << last;
    EXPECT_EQ(outcome["game_txt"], released) << last;
    EXPECT_EQ(Md5OfFile(data / path), *demo->releaseList.Md5Of(path));
    EXPECT_EQ(server->Stats().Count("/res/" + path), 1u) << "fetched by the update only";
    const std::string log = ReadFile(data / "player.log");
    size_t refusals = 0;
    for (size_t at = log.find("[E] On-demand list Level.txt names " + path); at != std::string::npos;
         at = log.find("[E] On-demand list Level.txt names " + path, at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << log;
}

TEST(PlayerCommandLineTest, ABadPackageGivesOneClearLineAndStatusOne) {
    fs::path dir = NewTempDir("cli");
    std::ofstream(dir / "not-a-zip.apk") << "plain text";
    struct Case {
        std::string package;
        std::string says;
    } cases[] = {
        {(dir / "missing.apk").string(), "does not exist"},
        {(dir / "not-a-zip.apk").string(), "cannot read the package"},
        {dir.string(), "is a directory"},
    };
    for (const auto& c : cases) {
        ChildProcess player({std::string(SHELL_BINARY_DIR) + "/player/shell_player", "--package",
                             c.package, "--data", (dir / "data").string()});
        EXPECT_EQ(player.Wait(60s), 1) << c.package;
        std::string err = player.StderrText();
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(player.StdoutLines().empty());
    }
    fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// The loading screen in a real window, on an X server of the test's own
// ---------------------------------------------------------------------------

namespace screen = player::screen;
using player::RgbImage;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXdotool = "/usr/bin/xdotool";

size_t CountColour(const RgbImage& image, const screen::Rect& r, const screen::Rgb& colour) {
    size_t n = 0;
    for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) n += image.At(x, y) == colour;
    return n;
}

// The pixels of the track the bar fills, or nothing when no bar is drawn.
std::optional<int> FilledWidth(const RgbImage& image) {
    const screen::Rect& t = screen::kBarTrack;
    const int row = t.CentreY();
    const auto end = image.At(t.x + t.w - 1, row);
    if (end != screen::kBarFill && end != screen::kBarTrackColour) return std::nullopt;
    int w = 0;
    while (w < t.w && image.At(t.x + w, row) == screen::kBarFill) ++w;
    return w;
}

bool PanelShown(const RgbImage& image) {
    return image.At(screen::kPanel.x + 6, screen::kPanel.y + 6) == screen::kPanelFill;
}

std::vector<RgbImage> ReadPictures(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".png") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<RgbImage> out;
    for (const auto& f : files) out.push_back(player::ReadPng(f.string()));
    return out;
}

class PlayerWindowTest : public PlayerE2eTest {
protected:
    void SetUp() override {
        if (!fs::exists(kXvfb))
            GTEST_SKIP() << "Xvfb is not installed (scripts/bootstrap installs it): the window is not tested";
        PlayerE2eTest::SetUp();
        // -displayfd: the server picks a free display and says which.
        xserver = std::make_unique<ChildProcess>(std::vector<std::string>{
            kXvfb, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
        auto number = xserver->WaitForLine(
            [](const std::string& l) {
                return !l.empty() && std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; });
            },
            kLineLimit);
        ASSERT_TRUE(number) << xserver->Transcript();
        display = ":" + *number;
    }
    void TearDown() override {
        PlayerE2eTest::TearDown();
        if (xserver) {
            xserver->Kill(SIGTERM);
            xserver->Wait(10s);
        }
    }
    std::unique_ptr<ChildProcess> StartWindowPlayer(const std::string& url, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--consent", "agree", "--view", "window"};
        args.insert(args.end(), extra.begin(), extra.end());
        return StartPlayer(url, args, {{"DISPLAY", display}});
    }

    std::unique_ptr<ChildProcess> xserver;
    std::string display;
};

// A display named but not reachable: the window is left out and said so, and the launch
// runs in the terminal view; asked for a window, the player fails with the cause.
TEST_F(PlayerE2eTest, ADisplayThatCannotBeReachedLeavesTheTerminalViewOrFailsWhenAWindowIsAsked) {
    StartServer();
    struct Case {
        const char* view;
        int status;
        const char* said;
    } cases[] = {
        {"auto", 0, "window: none (cannot open a window"},
        {"window", 1, "shell_player: the window: cannot open a window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.view);
        std::error_code ec;
        fs::remove_all(data, ec);
        // No X server listens on a display of this number (its socket would be in /tmp/.X11-unix).
        ASSERT_FALSE(fs::exists("/tmp/.X11-unix/X4093"));
        auto player = StartPlayer(server->baseUrl(), {"--consent", "agree", "--view", c.view},
                                  {{"DISPLAY", ":4093"}, {"WAYLAND_DISPLAY", ""}});
        auto status = player->Wait(kLaunchLimit);
        last = player->Transcript();
        EXPECT_EQ(status, c.status) << last;
        EXPECT_NE(last.find(c.said), std::string::npos) << last;
    }
}

TEST_F(PlayerWindowTest, ScreenshotsShowTheBarMidDownloadAndTheLoginPanelWhereTheyBelong) {
    StartServer();
    // The last file trickles in for some seconds, so the screen stands still mid-download.
    const std::string slow = demo->changed.back().first;
    const auto rate = std::max<uintmax_t>(16, fs::file_size(demo->release / slow) / 3);
    server->AddFault(R"({"path":"/res/)" + slow + R"(","kind":"throttle","rate":)" +
                     std::to_string(rate) + "}");
    const fs::path shots = tmp / "shots", end = tmp / "end.png";
    auto player = StartWindowPlayer(server->baseUrl(), {"--screenshots", shots.string(),
                                                        "--screenshot", end.string()});
    auto status = player->Wait(kLaunchLimit);
    last = player->Transcript();
    ASSERT_EQ(status, 0) << last;
    auto pictures = ReadPictures(shots);
    ASSERT_FALSE(pictures.empty()) << last;

    bool midDownload = false, loginPanel = false;
    for (const auto& pic : pictures) {
        ASSERT_EQ(pic.width, screen::kWidth);
        ASSERT_EQ(pic.height, screen::kHeight);
        auto fill = FilledWidth(pic);
        if (fill && !PanelShown(pic) && *fill > screen::BarFillWidth(0.4f) &&
            *fill < screen::BarFillWidth(0.6f)) {
            midDownload = true;
            const screen::Rect& t = screen::kBarTrack;
            const int row = t.CentreY();
            EXPECT_EQ(pic.At(t.x + *fill, row), screen::kBarTrackColour);
            EXPECT_EQ(pic.At(t.x + t.w - 1, t.y), screen::kBarTrackColour);
            EXPECT_EQ(pic.At(t.x, t.y + t.h - 1), screen::kBarFill);
            EXPECT_EQ(pic.At(t.x - 1, row), screen::BackgroundAt(row));
            EXPECT_EQ(pic.At(t.x, t.y - 1), screen::BackgroundAt(t.y - 1));
            EXPECT_EQ(pic.At(t.x, t.y + t.h), screen::BackgroundAt(t.y + t.h));
            // The label above it: white text with the percentage in its colour tag's
            // yellow, right of the white words; the bytes below in their grey.
            const screen::Rgb yellow{0xFF, 0xFD, 0x36};
            EXPECT_GT(CountColour(pic, screen::kLabel, screen::kLabelText), 100u);
            EXPECT_GT(CountColour(pic, screen::kLabel, yellow), 10u);
            screen::Rect left = screen::kLabel;
            left.w /= 2;
            EXPECT_EQ(CountColour(pic, left, yellow), 0u);
            EXPECT_GT(CountColour(pic, screen::kBytes, screen::kBytesText), 10u);
            EXPECT_EQ(pic.At(screen::kWidth / 2, 20), screen::BackgroundAt(20));
        }
        if (PanelShown(pic) && !loginPanel) {
            loginPanel = true;
            const screen::Rect& p = screen::kPanel;
            EXPECT_EQ(pic.At(p.x, p.CentreY()), screen::kPanelBorder);
            EXPECT_EQ(pic.At(p.x - 1, p.CentreY()), screen::BackgroundAt(p.CentreY()));
            EXPECT_GT(CountColour(pic, screen::kPanelTitle, screen::kInk), 50u);
            const screen::Rect& box = screen::kCheckbox;
            EXPECT_EQ(pic.At(box.x, box.CentreY()), screen::kInk);
            EXPECT_EQ(pic.At(box.CentreX(), box.CentreY()), screen::kCheckboxEmpty);  // not agreed
            EXPECT_GT(CountColour(pic, screen::kAgreeText, screen::kInk), 100u);
            EXPECT_GT(CountColour(pic, screen::kUserLink, screen::kLink), 50u);
            EXPECT_GT(CountColour(pic, screen::kPrivacyLink, screen::kLink), 50u);
            const screen::Rect& login = screen::kLoginButton;
            EXPECT_EQ(pic.At(login.x + 3, login.y + 3), screen::kPrimaryButton);
            EXPECT_GT(CountColour(pic, login, screen::kButtonText), 50u);
            EXPECT_EQ(CountColour(pic, login, screen::kLink), 0u);
            EXPECT_FALSE(FilledWidth(pic)) << "the login panel hides the bar";
        }
    }
    EXPECT_TRUE(midDownload) << pictures.size() << " pictures, none mid-download\n" << last;
    EXPECT_TRUE(loginPanel) << "no picture of the login panel\n" << last;
    // --screenshot: the screen as it stood at the end, the same as the last change.
    EXPECT_EQ(player::ReadPng(end.string()).pixels, pictures.back().pixels);
}

TEST_F(PlayerWindowTest, TheErrorPanelShowsTheCauseAndItsRetryButtonTakesAClick) {
    if (!fs::exists(kXdotool))
        GTEST_SKIP() << "xdotool is not installed (scripts/bootstrap installs it): no click is sent";
    HeldPort down;  // nothing listens there
    const int port = down.port();
    const std::string url = down.url();
    const fs::path shots = tmp / "shots";
    auto player = StartWindowPlayer(url, {"--screenshots", shots.string()});
    ASSERT_TRUE(player->WaitForLineContaining("panel: network error (press r to retry)", kLineLimit))
        << player->Transcript();
    // The window has drawn the panel once the picture of it is written.
    std::optional<RgbImage> panel;
    for (auto deadline = std::chrono::steady_clock::now() + kLineLimit;
         !panel && std::chrono::steady_clock::now() < deadline;) {
        for (auto& pic : ReadPictures(shots))
            if (PanelShown(pic) && CountColour(pic, screen::kPanelTitle, screen::kErrorTitle) > 50)
                panel = std::move(pic);
        if (!panel) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(panel) << player->Transcript();
    EXPECT_GT(CountColour(*panel, screen::kCauseText, screen::kInk), 100u) << "no cause on the panel";
    const screen::Rect& retry = screen::kRetryButton;
    EXPECT_EQ(panel->At(retry.x + 3, retry.y + 3), screen::kRetryButtonFill);
    EXPECT_GT(CountColour(*panel, retry, screen::kButtonText), 30u);

    down.Release();
    ChildProcess up({ServerProcess::FindBinary(), "--port", std::to_string(port), "--settings",
                     ServerProcess::BuildSettingsPath(), "--release", demo->release.string(),
                     "--level", demo->level.string()});
    ASSERT_TRUE(up.WaitForLineContaining("listening on", kLineLimit)) << up.Transcript();
    // A click on the button, where the window has it.
    ChildProcess click({kXdotool, "search", "--sync", "--class", "shell_player", "mousemove",
                        "--window", "%1", std::to_string(retry.CentreX()),
                        std::to_string(retry.CentreY()), "click", "1"},
                       {{"DISPLAY", display}});
    ASSERT_EQ(click.Wait(kLineLimit), 0) << click.Transcript();
    auto status = player->Wait(kLaunchLimit);
    last = player->Transcript();
    EXPECT_EQ(status, 0) << last;
    EXPECT_NE(last.find("panel: network error closed"), std::string::npos) << last;
    ExpectDataComplete();
    up.Kill(SIGTERM);
    up.Wait(10s);
}

}  // namespace
