// The download window over libcurl against the reference server: arrivals are stored and
// the next files sent while no frame runs, the owner's bookkeeping runs on the main thread
// when a frame takes the outcomes, a cancel waits for the store in progress and nothing
// follows it, a wrong digest is asked for again, a disk failure stops the window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ShellTest.h"
#include "base/Debug.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/http/ArrivedBody.h"
#include "platform/testing/ServedRelease.h"
#include "platform/testing/ServerProcess.h"
#include "platform/testing/TestBytes.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadWindow.h"

using Game::DownloadWindow;
using Commit = DownloadWindow::Commit;
using plat::http::ArrivedBody;
using plat::http::ServedRelease;
using plat::http::ServerProcess;
namespace fs = std::filesystem;

namespace {

constexpr size_t kFiles = 40;

std::string Body(size_t i) {
    return plat::http::RandomBytes(20000 + i, static_cast<unsigned>(i) + 1);
}

std::string Name(size_t i) {
    return "s/" + std::to_string(i) + ".bin";
}

// Real time, for a state the test waits for without running a frame (not a measurement:
// the bound only keeps a broken build from hanging).
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 6000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

class DownloadWindowServerTest : public ShellTest {
protected:
    static void SetUpTestSuite() {
        release_ = std::make_unique<ServedRelease>("dl-window-real", [](const fs::path& rel) {
            fs::create_directories(rel / "s");
            for (size_t i = 0; i < kFiles; ++i)
                std::ofstream(rel / Name(i), std::ios::binary) << Body(i);
        });
    }
    static void TearDownTestSuite() { release_.reset(); }
    void SetUp() override {
        Game::Debug::EnableLog = true;
        out = release_->NewOutput();
        release_->server().ResetStats();
        for (size_t i = 0; i < kFiles; ++i)
            entries.push_back({Name(i), release_->server().contentBase() + Name(i),
                               (out / Name(i)).string(), plat::http::Md5Hex(Body(i))});
        fs::create_directories(out / "s");
    }
    void TearDown() override {
        window.reset();
        release_->server().ClearFaults();
    }

    // The owner's store: the digest, then the rename. `hold` may keep it waiting.
    DownloadWindow::StoreResult Store(const DownloadWindow::Entry& e, ArrivedBody& body) {
        {
            std::lock_guard lock(mutex);
            storeThreads.push_back(std::this_thread::get_id());
            storesOf[e.name] += 1;
        }
        if (hold) hold(e);
        if (body.md5Hex() != e.md5) return {Commit::Refused, {}};
        std::string error;
        if (!body.Commit(&error, plat::engine::Durability::Deferred)) return {Commit::Stop, error};
        return {Commit::Stored, {}};
    }
    void Make(int k, Game::RetrySettings retry = {},
              DownloadWindow::Order order = DownloadWindow::Order::List, size_t first = kFiles) {
        DownloadWindow::Callbacks cb;
        cb.sending = [this](size_t) { ++sent; };
        cb.store = [this](const DownloadWindow::Entry& e, ArrivedBody& body) {
            return Store(e, body);
        };
        cb.stored = [this](size_t i) {
            EXPECT_EQ(std::this_thread::get_id(), main);
            stored.push_back(i);
        };
        cb.stopped = [this](size_t i, const DownloadWindow::StopCause& cause) {
            EXPECT_EQ(std::this_thread::get_id(), main);
            stops.push_back(std::to_string(i) + ": " + cause.line);
        };
        cb.finished = [this] {
            EXPECT_EQ(std::this_thread::get_id(), main);
            ++finished;
        };
        std::vector<DownloadWindow::Entry> list(entries.begin(), entries.begin() + first);
        window = std::make_unique<DownloadWindow>(*host, list, 0, k, Game::RetryPolicy(retry), cb,
                                                  order);
        window->Start();
    }
    bool AllInPlace(size_t n) const {
        for (size_t i = 0; i < n; ++i)
            if (!fs::exists(entries[i].target)) return false;
        return true;
    }
    bool Until(const std::function<bool()>& condition) {
        return ServerProcess::TickUntil(engine, condition, 30, 0.05);
    }
    std::vector<std::thread::id> StoreThreads() {
        std::lock_guard lock(mutex);
        return storeThreads;
    }

    plat::engine::Engine engine;
    plat::engine::ScopedLogCapture log;
    plat::engine::Component* host =
        engine.CreateObject("DownloadMgr")->AddComponent<Game::DownloadMgr>();
    const std::thread::id main = std::this_thread::get_id();
    fs::path out;
    std::vector<DownloadWindow::Entry> entries;
    std::function<void(const DownloadWindow::Entry&)> hold;
    std::mutex mutex;
    std::vector<std::thread::id> storeThreads;
    std::map<std::string, int> storesOf;
    int sent = 0, finished = 0;
    std::vector<size_t> stored;
    std::vector<std::string> stops;
    std::unique_ptr<DownloadWindow> window;

    static inline std::unique_ptr<ServedRelease> release_;
};

TEST_F(DownloadWindowServerTest, ArrivalsAreStoredAndTheNextFilesSentWhileNoFrameRuns) {
    // Two in flight and one behind them: every later file is sent as one is stored.
    auto& settings = DownloadWindow::DefaultSettings();
    settings.lookahead = 1;
    Make(2);
    EXPECT_EQ(sent, 3);
    ASSERT_TRUE(WaitFor([&] { return AllInPlace(kFiles); }));
    // Not one frame ran: the owner has heard nothing yet, and no store ran on this thread.
    EXPECT_EQ(engine.FrameCount(), 0);
    EXPECT_TRUE(stored.empty());
    EXPECT_EQ(finished, 0);
    auto threads = StoreThreads();
    EXPECT_EQ(threads.size(), kFiles);
    EXPECT_THAT(threads, ::testing::Each(::testing::Ne(main)));
    // The next frame takes every outcome, in list order.
    ASSERT_TRUE(WaitFor([&] { return window->bytes().done == window->bytes().known; }));
    engine.Tick(0.05);
    std::vector<size_t> all(kFiles);
    for (size_t i = 0; i < kFiles; ++i) all[i] = i;
    EXPECT_EQ(stored, all);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(sent, static_cast<int>(kFiles));
    EXPECT_EQ(window->next(), kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
        EXPECT_EQ(plat::engine::ReadFileText(entries[i].target), Body(i)) << i;
        EXPECT_EQ(release_->server().Stats().Count("/res/" + Name(i)), 1u) << i;
    }
}

TEST_F(DownloadWindowServerTest, ACancelWaitsForTheStoreInProgressAndNothingFollowsIt) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::atomic<bool> storeEnded{false};
    hold = [&](const DownloadWindow::Entry& e) {
        if (e.name != Name(2)) return;
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        storeEnded = true;  // set before the rename: the store itself is not over yet
    };
    Make(4);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    });
    window->Cancel();
    // Cancel returned only once the store it met had ended.
    EXPECT_TRUE(storeEnded.load());
    releaser.join();
    const auto threads = StoreThreads().size();
    for (int i = 0; i < 10; ++i) engine.Tick(0.05);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine.Tick(0.05);
    // Nothing after the cancel: no callback, no later file stored.
    EXPECT_TRUE(stored.empty());
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(StoreThreads().size(), threads);
    EXPECT_EQ(threads, 3u);
    EXPECT_FALSE(fs::exists(entries[3].target));
}

TEST_F(DownloadWindowServerTest, AWrongDigestIsAskedForAgainAndStoredOnce) {
    release_->server().AddFault(R"({"path":"/res/)" + Name(5) + R"(","kind":"corrupt","count":1})");
    Game::RetrySettings retry;
    retry.initialDelay = 0.05f;
    retry.jitter = 0;
    Make(8, retry);
    ASSERT_TRUE(Until([&] { return finished > 0 || !stops.empty(); }));
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(stored.size(), kFiles);
    EXPECT_EQ(release_->server().Stats().Count("/res/" + Name(5)), 2u);
    EXPECT_EQ(storesOf[Name(5)], 2);
    EXPECT_EQ(plat::engine::ReadFileText(entries[5].target), Body(5));
    EXPECT_TRUE(log->ContainsSubstring("Retry download of " + Name(5) + " in 0.05 s"));
}

TEST_F(DownloadWindowServerTest, AsTheyArriveEachEntryIsStoredOffTheMainThreadAndToldOnIt) {
    release_->server().AddFault(R"({"path":"/res/)" + Name(7) + R"(","kind":"corrupt","count":1})");
    Game::RetrySettings retry;
    retry.initialDelay = 0.05f;
    retry.jitter = 0;
    // Half the entries at first, the rest added while it runs.
    Make(4, retry, DownloadWindow::Order::Arrival, kFiles / 2);
    ASSERT_TRUE(Until([&] { return stored.size() >= 5; }));
    for (size_t i = kFiles / 2; i < kFiles; ++i) EXPECT_EQ(window->Add(entries[i]), i);
    ASSERT_TRUE(Until([&] { return stored.size() == kFiles; }));
    EXPECT_THAT(stored, ::testing::UnorderedElementsAreArray([] {
                    std::vector<size_t> all;
                    for (size_t i = 0; i < kFiles; ++i) all.push_back(i);
                    return all;
                }()));
    EXPECT_THAT(StoreThreads(), ::testing::Each(::testing::Ne(main)));
    EXPECT_EQ(storesOf[Name(7)], 2);
    EXPECT_EQ(release_->server().Stats().Count("/res/" + Name(7)), 2u);
    for (size_t i = 0; i < kFiles; ++i)
        EXPECT_EQ(plat::engine::ReadFileText(entries[i].target), Body(i)) << i;
    EXPECT_TRUE(stops.empty());
    EXPECT_EQ(finished, 0);
}

struct DiskCase {
    const char* name;
    // Makes entry 3 impossible to store.
    std::function<void(const fs::path& target)> block;
    const char* line;   // how the stop's line begins
    bool storedBefore;  // entries 0..2 are heard of as stored before the stop
};

class DownloadWindowDiskFailure : public DownloadWindowServerTest,
                                  public ::testing::WithParamInterface<DiskCase> {};

TEST_P(DownloadWindowDiskFailure, StopsTheWindowWithoutAskingAgain) {
    const DiskCase& c = GetParam();
    entries[3].target = (out / "blocked" / "3.bin").string();
    c.block(entries[3].target);
    Make(4);
    ASSERT_TRUE(Until([&] { return !stops.empty() || finished > 0; }));
    engine.Tick(0.05);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_THAT(stops[0], ::testing::StartsWith(std::string("3: ") + c.line));
    EXPECT_EQ(finished, 0);
    EXPECT_LE(release_->server().Stats().Count("/res/" + Name(3)), 1u);
    if (c.storedBefore) {
        EXPECT_EQ(stored, (std::vector<size_t>{0, 1, 2}));
    }
    EXPECT_FALSE(fs::is_regular_file(entries[3].target));
    for (size_t i = 4; i < kFiles; ++i) EXPECT_FALSE(fs::exists(entries[i].target)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadWindowDiskFailure,
    ::testing::Values(
        // A folder with something in it where the file must go: the rename fails.
        DiskCase{"RenameOverTheTarget",
                 [](const fs::path& t) { fs::create_directories(t / "inside"); },
                 "write download file to disk exception cannot rename temporary file over", true},
        // A file where the target's folder must be: the body has nowhere to go.
        DiskCase{"BodyOnItsWayIn", [](const fs::path& t) { std::ofstream(t.parent_path()) << "x"; },
                 "write download file to disk exception ", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
