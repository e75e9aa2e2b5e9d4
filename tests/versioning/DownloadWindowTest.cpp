// Several files in flight, committed in list order: completions out of order on the
// scripted transport, the next file started the moment one ends, the lookahead bound,
// per-file retries, a stop that gives up the rest, and one file at a time with a
// window of 1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ShellTest.h"
#include "base/Debug.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/http/ArrivedBody.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/FakeTransport.h"
#include "platform/testing/TestBytes.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadWindow.h"
#include "versioning/VersioningContext.h"

using namespace plat::http;
using Game::DownloadWindow;
using Commit = DownloadWindow::Commit;
using Reply = FakeTransport::Reply;
namespace fs = std::filesystem;

namespace {

class DownloadWindowTest : public ShellTest {
protected:
    void SetUp() override {
        Game::Debug::EnableLog = true;
        dir = fs::temp_directory_path() / ("dl-window-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        window.reset();
        fs::remove_all(dir);
    }
    // Entries "f0".."f<n-1>" with bodies "body-<i>"; entry i answers after `frames[i]`.
    void Serve(const std::vector<int>& frames) {
        for (size_t i = 0; i < frames.size(); ++i) {
            std::string name = "f" + std::to_string(i);
            fake->On("http://cdn/" + name, Reply::Ok("body-" + std::to_string(i), frames[i]));
            entries.push_back({name, "http://cdn/" + name, (dir / name).string(),
                               Md5Hex("body-" + std::to_string(i))});
        }
    }
    void Make(int k, size_t start = 0, Game::RetrySettings retry = Quick(),
              DownloadWindow::Order order = DownloadWindow::Order::List) {
        DownloadWindow::Callbacks cb;
        cb.sending = [this](size_t i) { events.push_back("send " + std::to_string(i)); };
        cb.store = [this](const DownloadWindow::Entry& e, ArrivedBody& body) {
            events.push_back("commit " + e.name.substr(1) + " @" + std::to_string(fake->frame()));
            if (body.md5Hex() != e.md5) return DownloadWindow::StoreResult{Commit::Refused, {}};
            std::string error;
            if (!body.Commit(&error, plat::engine::Durability::Deferred))
                return DownloadWindow::StoreResult{Commit::Stop, error};
            return DownloadWindow::StoreResult{Commit::Stored, {}};
        };
        cb.stored = [this](size_t i) {
            stored.push_back(i);
            storedAt.push_back(std::to_string(i) + " @" + std::to_string(fake->frame()));
        };
        cb.stopped = [this](size_t i, const DownloadWindow::StopCause& cause) {
            events.push_back("stopped " + std::to_string(i) + ": " + cause.line);
        };
        cb.finished = [this] { events.push_back("finished"); };
        window = std::make_unique<DownloadWindow>(*host, entries, start, k,
                                                  Game::RetryPolicy(retry), cb, order);
        window->Start();
    }
    static Game::RetrySettings Quick() {
        Game::RetrySettings s;
        s.initialDelay = 0.25f;
        s.jitter = 0;
        s.maxFailures = 3;
        return s;
    }
    void Run(int frames = 40) {
        for (int i = 0; i < frames; ++i) engine.Tick(0.125);
    }
    std::vector<std::string> Only(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    plat::engine::Engine engine;
    FakeTransport::Installed fake = FakeTransport::Install();
    plat::engine::ScopedLogCapture log;
    plat::engine::Component* host =
        engine.CreateObject("DownloadMgr")->AddComponent<Game::DownloadMgr>();
    fs::path dir;
    std::vector<DownloadWindow::Entry> entries;
    std::vector<std::string> events;
    std::vector<size_t> stored;  // the owner's bookkeeping, in the order it ran
    std::vector<std::string> storedAt;  // the same with the frame it ran in
    std::unique_ptr<DownloadWindow> window;
};

// The frames (of the fake) at which each request reached the transport.
std::vector<int64_t> SentFrames(const FakeTransport& fake) {
    std::vector<int64_t> frames;
    for (const auto& sent : fake.sent()) frames.push_back(sent.frame);
    return frames;
}

TEST_F(DownloadWindowTest, OutOfOrderArrivalsAreCommittedInListOrderInTheFrameTheyCanBe) {
    // f0 is slow; f1 and f2 are there long before it; f3 and f4 come after them.
    Serve({5, 1, 2, 1, 1});
    Make(3);
    // Every file is asked for at once; three are carried, the others wait in the lane.
    EXPECT_THAT(events, ::testing::ElementsAre("send 0", "send 1", "send 2", "send 3", "send 4"));
    Run();
    // f3 took f1's place the moment f1 ended (frame 1), f4 f2's (frame 2): no request
    // waited for a commit.
    EXPECT_EQ(SentFrames(*fake), (std::vector<int64_t>{0, 0, 0, 1, 2}));
    // Everything in the frame f0 arrived, in list order.
    EXPECT_THAT(Only("commit"), ::testing::ElementsAre("commit 0 @5", "commit 1 @5", "commit 2 @5",
                                                       "commit 3 @5", "commit 4 @5"));
    EXPECT_EQ(events.back(), "finished");
    for (size_t i = 0; i < entries.size(); ++i)
        EXPECT_EQ(plat::engine::ReadFileText(entries[i].target), "body-" + std::to_string(i));
    EXPECT_EQ(stored, (std::vector<size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(window->next(), 5u);
    EXPECT_EQ(window->bytes().done, 5 * 6);
}

TEST_F(DownloadWindowTest, TheLookaheadBoundsTheFilesAskedForBeyondThoseInFlight) {
    DownloadWindow::DefaultSettings().lookahead = 1;
    Serve({3, 1, 1, 1});
    Make(2);
    // Two in flight and one behind them; f3 only once f0 is stored (frame 3).
    EXPECT_THAT(events, ::testing::ElementsAre("send 0", "send 1", "send 2"));
    Run();
    EXPECT_EQ(SentFrames(*fake), (std::vector<int64_t>{0, 0, 1, 3}));
    EXPECT_THAT(Only("commit"), ::testing::ElementsAre("commit 0 @3", "commit 1 @3", "commit 2 @3",
                                                       "commit 3 @4"));
    EXPECT_EQ(events.back(), "finished");
}

TEST_F(DownloadWindowTest, AWindowOnAPartOfItsOwnTakesItsLookaheadFromIt) {
    const Game::VersioningContext fresh;
    // The lookahead of the window's own part; what is sent before any frame.
    const std::vector<std::pair<int, std::vector<std::string>>> cases = {
        {0, {"send 0", "send 1"}},
        {1, {"send 0", "send 1", "send 2"}},
    };
    for (const auto& [lookahead, sends] : cases) {
        SCOPED_TRACE(lookahead);
        Game::VersioningContext own;
        own.download.lookahead = lookahead;
        entries.clear();
        events.clear();
        Serve({3, 1, 1, 1, 1});
        DownloadWindow::Callbacks cb;
        cb.sending = [this](size_t i) { events.push_back("send " + std::to_string(i)); };
        window = std::make_unique<DownloadWindow>(own, *host, entries, 0, 2,
                                                  Game::RetryPolicy(own), cb);
        window->Start();
        EXPECT_EQ(events, sends);
        window.reset();
    }
    EXPECT_EQ(DownloadWindow::DefaultSettings().lookahead, fresh.download.lookahead);
}

TEST_F(DownloadWindowTest, AWindowOfOneSendsEachFileOnlyAfterThePreviousWasStored) {
    Serve({1, 1, 1});
    Make(1);
    Run();
    EXPECT_THAT(events, ::testing::ElementsAre("send 0", "commit 0 @1", "send 1", "commit 1 @2",
                                               "send 2", "commit 2 @3", "finished"));
}

TEST_F(DownloadWindowTest, EachFileRetriesOnItsOwnAndADigestMismatchIsNotStored) {
    // First answers; Serve() adds the good one after them.
    fake->On("http://cdn/f1", Reply::ConnectionFailure("reset"));
    fake->On("http://cdn/f2", Reply::Ok("damaged"));
    Serve({1, 1, 1});
    Make(3);
    Run();
    EXPECT_EQ(events.back(), "finished");
    EXPECT_THAT(Only("commit"), ::testing::Contains(::testing::StartsWith("commit 2")));
    EXPECT_EQ(plat::engine::ReadFileText(entries[2].target), "body-2");
    EXPECT_TRUE(log->ContainsSubstring("Retry download of f2 in 0.25 s"));
    // Nothing of the damaged answer is left in the folder.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("f0", "f1", "f2"));
}

TEST_F(DownloadWindowTest, AFinalRefusalStopsTheWindowAndGivesUpTheRest) {
    fake->On("http://cdn/f1", Reply::Status(404));
    Serve({1, 1, 3, 3});
    Make(4);
    Run();
    EXPECT_THAT(Only("stopped"), ::testing::ElementsAre(
                                     "stopped 1: Download of f1 refused (the download failed: "
                                     "HTTP/1.1 404 Not Found); not retried"));
    EXPECT_THAT(Only("commit"), ::testing::ElementsAre("commit 0 @1"));
    EXPECT_EQ(stored, (std::vector<size_t>{0}));
    EXPECT_EQ(window->next(), 1u);
    EXPECT_EQ(fake->cancelled(), 2u);  // f2 and f3 were given up
    EXPECT_FALSE(fs::exists(entries[2].target));
    // A new window from the stopped entry carries on.
    events.clear();
    Make(4, window->next());
    Run();
    EXPECT_EQ(events.back(), "finished");
    EXPECT_EQ(plat::engine::ReadFileText(entries[3].target), "body-3");
}

TEST_F(DownloadWindowTest, AFileThatCannotBeStoredStopsTheWindowWithoutARetry) {
    Serve({1, 1, 1});
    // A folder with something in it where f1 must go: the rename over it fails.
    fs::create_directories(dir / "f1" / "inside");
    Make(3);
    Run();
    EXPECT_THAT(Only("commit"), ::testing::ElementsAre("commit 0 @1", "commit 1 @1"));
    EXPECT_EQ(stored, (std::vector<size_t>{0}));
    ASSERT_EQ(Only("stopped").size(), 1u);
    EXPECT_THAT(Only("stopped")[0],
                ::testing::StartsWith("stopped 1: write download file to disk exception cannot "
                                      "rename temporary file over " +
                                      entries[1].target));
    EXPECT_EQ(fake->CountSent("http://cdn/f1"), 1u);
    EXPECT_FALSE(fs::exists(entries[2].target));
}

TEST_F(DownloadWindowTest, AnExhaustedFileStopsAfterItsBound) {
    for (int i = 0; i < 3; ++i) fake->On("http://cdn/f0", Reply::Status(503));
    Serve({1, 1});
    Make(2);
    Run(80);
    EXPECT_THAT(Only("stopped"),
                ::testing::ElementsAre("stopped 0: Download of f0 failed 3 times (the download "
                                       "failed: HTTP/1.1 503 Service Unavailable); stopped"));
    EXPECT_EQ(fake->CountSent("http://cdn/f0"), 3u);
    EXPECT_TRUE(Only("commit").empty());
}

TEST_F(DownloadWindowTest, NothingLeftToFetchFinishesAtOnce) {
    Serve({1, 1});
    Make(4, 2);
    EXPECT_THAT(events, ::testing::ElementsAre("finished"));
    EXPECT_TRUE(fake->sent().empty());
}

TEST_F(DownloadWindowTest, ADestroyedWindowCallsNothingBack) {
    Serve({2, 2});
    Make(2);
    window.reset();
    Run();
    EXPECT_THAT(events, ::testing::ElementsAre("send 0", "send 1"));
    EXPECT_EQ(fake->cancelled(), 2u);
}

// ---- as they arrive: entries on their own ----

constexpr auto kArrival = DownloadWindow::Order::Arrival;

TEST_F(DownloadWindowTest, AsTheyArriveEachEntryIsStoredInTheFrameItArrivesAndAddedOnesJoin) {
    Serve({5, 1, 2});
    Make(3, 0, Quick(), kArrival);
    Run(3);
    // One more while it runs: sent at once, stored when it comes.
    fake->On("http://cdn/late", Reply::Ok("late-body", 1));
    const size_t late = window->Add(
        {"late", "http://cdn/late", (dir / "late").string(), Md5Hex("late-body")});
    EXPECT_EQ(late, 3u);
    EXPECT_EQ(events.back(), "send 3");
    Run();
    EXPECT_THAT(storedAt, ::testing::ElementsAre("1 @1", "2 @2", "3 @4", "0 @5"));
    EXPECT_EQ(plat::engine::ReadFileText(dir / "late"), "late-body");
    // Entries on their own have no end of the whole: the window waits for more.
    EXPECT_THAT(Only("finished"), ::testing::IsEmpty());
}

TEST_F(DownloadWindowTest, AsTheyArriveAFailureEndsThatEntryAloneAndItsPlaceGoesOn) {
    auto& settings = DownloadWindow::DefaultSettings();
    const auto saved = settings;
    settings.lookahead = 0;
    fake->On("http://cdn/f0", Reply::Status(404));
    // A folder with something in it where f1 must go: the rename over it fails.
    fs::create_directories(dir / "f1" / "inside");
    fake->On("http://cdn/f2", Reply::Ok("damaged"));
    Serve({1, 1, 1, 1, 1});
    Make(2, 0, Quick(), kArrival);
    settings = saved;
    Run();
    EXPECT_THAT(
        Only("stopped"),
        ::testing::ElementsAre(
            "stopped 0: Download of f0 refused (the download failed: HTTP/1.1 404 Not Found); "
            "not retried",
            ::testing::StartsWith("stopped 1: write download file to disk exception cannot rename "
                                  "temporary file over")));
    // The damaged answer was asked for again; every other entry came through.
    EXPECT_THAT(stored, ::testing::UnorderedElementsAre(2, 3, 4));
    EXPECT_EQ(fake->CountSent("http://cdn/f2"), 2u);
    EXPECT_EQ(fake->CountSent("http://cdn/f1"), 1u);
    for (size_t i : {2, 3, 4})
        EXPECT_EQ(plat::engine::ReadFileText(entries[i].target), "body-" + std::to_string(i));
}

}  // namespace
