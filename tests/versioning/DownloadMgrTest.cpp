// The download runner: frame-exact cases on the scripted transport, then the same paths
// through libcurl against the reference server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

#include "ShellTest.h"
#include "base/Debug.h"
#include "platform/crypto/Digests.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/FakeTransport.h"
#include "platform/testing/ServerProcess.h"
#include "versioning/DownloadConfig.h"
#include "versioning/DownloadMgr.h"

using namespace plat::http;
using Game::DownloadMgr;
using plat::engine::Engine;
using Reply = FakeTransport::Reply;
namespace fs = std::filesystem;

namespace {

// What one callback saw.
struct Seen {
    int calls = 0;
    bool gotRequest = false;
    std::string url;
    std::vector<uint8_t> bytes;
    std::optional<std::string> md5;  // the digest the transport computed
    std::weak_ptr<WebRequest> request;
};

std::string HexMd5(const std::vector<uint8_t>& bytes) {
    return plat::crypto::Md5Hex(bytes.data(), bytes.size());
}

DownloadMgr::Callback Recorder(Seen& s) {
    return [&s](WebRequest* r) {
        ++s.calls;
        s.gotRequest = r != nullptr;
        if (r) {
            s.url = r->url();
            s.bytes = r->bytes();
            s.md5 = r->bodyMd5Hex();
            s.request = r->weak_from_this();
        }
    };
}

class DownloadMgrFake : public ShellTest {
protected:
    void SetUp() override { Game::Debug::EnableLog = true; }
    Engine engine;
    FakeTransport::Installed fake = FakeTransport::Install();
    plat::engine::ScopedLogCapture log;
    DownloadMgr* mgr = engine.CreateObject("DownloadMgr")->AddComponent<DownloadMgr>();
};

TEST_F(DownloadMgrFake, DelayOfZeroOrLessSendsInsideTheCall) {
    for (float delay : {-1.0f, 0.0f}) {
        size_t before = fake->sent().size();
        fake->On("http://cdn/a", Reply::Ok("A"));
        mgr->Download("http://cdn/a", {}, delay);
        EXPECT_EQ(fake->sent().size(), before + 1) << delay;
        EXPECT_EQ(fake->sent().back().method, "GET");
        EXPECT_FALSE(fake->sent().back().hasCertificateHandler);
    }
}

TEST_F(DownloadMgrFake, PositiveDelayWaitsThatMuchGameTime) {
    fake->On("http://cdn/a", Reply::Ok("A"));
    Seen seen;
    mgr->Download("http://cdn/a", Recorder(seen), 2.5f);
    std::optional<double> sentAt;
    for (int i = 0; i < 12 && !sentAt; ++i) {
        engine.Tick(0.25);
        if (!fake->sent().empty()) sentAt = engine.time().time;
    }
    ASSERT_TRUE(sentAt);
    EXPECT_GE(*sentAt, 2.5 - 1e-6);
    EXPECT_LE(*sentAt, 2.75 + 1e-6);
    engine.Tick(0.25);
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(DownloadMgrFake, DelayCountsGameTimeNotRealTime) {
    engine.SetTimeScale(0);
    mgr->Download("http://cdn/a", {}, 0.5f);
    for (int i = 0; i < 50; ++i) engine.Tick(0.1);
    EXPECT_TRUE(fake->sent().empty());
}

// Hashing every byte costs as much as receiving it: only owners that check content
// by digest ask for it.
TEST_F(DownloadMgrFake, BodyDigestOnlyWhenAsked) {
    fake->On("http://cdn/a", Reply::Ok("abc"));
    Seen plain, digested;
    mgr->Download("http://cdn/a", Recorder(plain), -1);
    mgr->SetBodyDigest(true);
    mgr->Download("http://cdn/a", Recorder(digested), -1);
    engine.Tick(0.1);
    ASSERT_EQ(plain.calls, 1);
    ASSERT_EQ(digested.calls, 1);
    EXPECT_EQ(plain.md5, std::nullopt);
    EXPECT_EQ(digested.md5, "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(DownloadMgrFake, SuccessHandsTheWholeBodyThenReleasesTheRequest) {
    std::vector<uint8_t> body(100000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    fake->On("http://cdn/big", Reply::Bytes(body));
    Seen seen;
    mgr->SetBodyDigest(true);
    mgr->Download("http://cdn/big", Recorder(seen), -1);
    engine.Tick(0.1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.gotRequest);
    EXPECT_EQ(seen.url, "http://cdn/big");
    EXPECT_TRUE(seen.bytes == body);
    EXPECT_EQ(seen.md5, HexMd5(body));
    EXPECT_TRUE(seen.request.expired()) << "the request outlived its callback";
    EXPECT_EQ(log->Entries().size(), 0u);
}

TEST_F(DownloadMgrFake, NotFoundLogsOneLineAndCallsBackOnceWithNothing) {
    fake->On("http://cdn/missing", Reply::Status(404, "nope"));
    Seen seen;
    mgr->Download("http://cdn/missing", Recorder(seen), -1);
    for (int i = 0; i < 5; ++i) engine.Tick(0.1);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.gotRequest);
    EXPECT_THAT(log->Messages(), ::testing::ElementsAre("Download failed HTTP/1.1 404 Not Found"));
    EXPECT_EQ(log->Entries()[0].level, plat::engine::LogLevel::Info);
}

TEST_F(DownloadMgrFake, EveryFailureKindGoesThroughTheSameLine) {
    fake->On("http://cdn/refused", Reply::ConnectionFailure("Couldn't connect to server"));
    fake->On("http://cdn/data", Reply::DataFailure("Out of memory"));
    int nulls = 0;
    auto cb = [&](WebRequest* r) { nulls += r == nullptr; };
    mgr->Download("http://cdn/refused", cb, -1);
    mgr->Download("http://cdn/data", cb, -1);
    engine.Tick(0.1);
    EXPECT_EQ(nulls, 2);
    EXPECT_THAT(log->Messages(),
                ::testing::UnorderedElementsAre("Download failed Couldn't connect to server",
                                                "Download failed Out of memory"));
}

// Each callback is handed how its own download ended, with several in flight at once
// and ending in the same frame.
TEST_F(DownloadMgrFake, EachCallbackIsHandedHowItsDownloadEnded) {
    using Game::FailureKind;
    auto busy = Reply::Status(503);
    busy.headers = {{"Retry-After", "4"}};
    const fs::path dir = fs::temp_directory_path() / ("dlmgr-outcome-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "blocked") << "a file where a folder must be";
    struct Case {
        std::string url;
        Reply reply;
        std::optional<FailureKind> failure;
        long status;
        std::optional<double> retryAfter;
        std::string reason;
        std::optional<DownloadMgr::BodyTarget> body;
    };
    const std::vector<Case> cases{
        {"http://cdn/ok", Reply::Ok("A"), std::nullopt, 200, std::nullopt, "", std::nullopt},
        {"http://cdn/busy", busy, FailureKind::HttpStatus, 503, 4.0,
         "HTTP/1.1 503 Service Unavailable", std::nullopt},
        {"http://cdn/gone", Reply::Status(404), FailureKind::HttpStatus, 404, std::nullopt,
         "HTTP/1.1 404 Not Found", std::nullopt},
        {"http://cdn/down", Reply::ConnectionFailure("Couldn't connect to server"),
         FailureKind::Network, 0, std::nullopt, "Couldn't connect to server", std::nullopt},
        {"http://cdn/data", Reply::DataFailure("Out of memory"), FailureKind::ServerContent, 200,
         std::nullopt, "Out of memory", std::nullopt},
        {"http://cdn/disk", Reply::Ok("D"), FailureKind::LocalStorage, 200, std::nullopt, "",
         DownloadMgr::BodyTarget{(dir / "blocked" / "d.ab").string(), ""}},
    };
    std::map<std::string, std::pair<bool, DownloadMgr::Outcome>> seen;
    for (const auto& c : cases) {
        fake->On(c.url, c.reply);
        mgr->Fetch(
            c.url,
            [&seen, url = c.url](WebRequest* r, const DownloadMgr::Outcome& o) {
                seen[url] = {r != nullptr, o};
            },
            -1, c.body);
    }
    engine.Tick(0.1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ASSERT_TRUE(seen.count(c.url));
        const auto& [gotRequest, o] = seen[c.url];
        EXPECT_EQ(gotRequest, !c.failure);
        EXPECT_EQ(o.ok(), !c.failure);
        EXPECT_EQ(o.failure, c.failure);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.retryAfter, c.retryAfter);
        if (c.failure == FailureKind::LocalStorage)
            EXPECT_THAT(o.reason, ::testing::HasSubstr("cannot write")) << o.reason;
        else
            EXPECT_EQ(o.reason, c.reason);
    }
    fs::remove_all(dir);
}

TEST_F(DownloadMgrFake, NoCallbackIsSkipped) {
    fake->On("http://cdn/a", Reply::Ok("A"));
    fake->On("http://cdn/b", Reply::Status(500));
    mgr->Download("http://cdn/a", {}, -1);
    mgr->Download("http://cdn/b", {}, -1);
    engine.Tick(0.1);
    EXPECT_THAT(log->Messages(),
                ::testing::ElementsAre("Download failed HTTP/1.1 500 Internal Server Error"));
    EXPECT_EQ(fake->pending(), 0u);
}

TEST_F(DownloadMgrFake, ThrowingCallbackIsCalledOnceAndTheRequestIsReleased) {
    fake->On("http://cdn/a", Reply::Ok("A"));
    int calls = 0;
    std::weak_ptr<WebRequest> kept;
    mgr->Download(
        "http://cdn/a",
        [&](WebRequest* r) {
            ++calls;
            kept = r->weak_from_this();
            throw std::runtime_error("callback broke");
        },
        -1);
    for (int i = 0; i < 3; ++i) engine.Tick(0.1);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(kept.expired());
    EXPECT_TRUE(log->ContainsSubstring("callback broke"));
}

TEST_F(DownloadMgrFake, DownloadsOnOneComponentAreIndependent) {
    fake->On("http://cdn/slow", Reply::Ok("S", 3));
    fake->On("http://cdn/fast", Reply::Ok("F", 1));
    std::vector<std::string> order;
    auto cb = [&](WebRequest* r) { order.push_back(r->text()); };
    mgr->Download("http://cdn/slow", cb, -1);
    mgr->Download("http://cdn/fast", cb, -1);
    for (int i = 0; i < 4; ++i) engine.Tick(0.1);
    EXPECT_THAT(order, ::testing::ElementsAre("F", "S"));
}

TEST_F(DownloadMgrFake, DestroyingTheComponentEndsItsDownloads) {
    fake->On("http://cdn/a", Reply::Held());
    Seen seen;
    mgr->Download("http://cdn/a", Recorder(seen), -1);
    engine.Destroy(mgr->gameObject());
    engine.Tick(0.1);
    EXPECT_EQ(fake->cancelled(), 1u);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(DownloadMgrFake, RegisteredUnderItsName) {
    DownloadMgr::RegisterType();
    auto* c = engine.CreateObject("DownloadMgr2")->AddComponent("DownloadMgr");
    EXPECT_NE(dynamic_cast<DownloadMgr*>(c), nullptr);
}

using DownloadConfig = ShellTest;

TEST_F(DownloadConfig, IsTheEnginesPersistentDirectoryWithoutTrailingSlash) {
    plat::engine::EngineConfig cfg;
    cfg.persistentDataPath = "/tmp/shell-data/";
    Engine engine(std::move(cfg));
    EXPECT_EQ(Game::DownloadConfig::downLoadPath(), "/tmp/shell-data");
}

// ---- the same paths through libcurl ----

class DownloadMgrReal : public ShellTest {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("dl-real-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "ui");
        body_.resize(3u << 20);
        std::mt19937 rng(3);
        for (auto& b : body_) b = static_cast<uint8_t>(rng());
        std::ofstream(dir_ / "ui" / "main.ab", std::ios::binary)
            .write(reinterpret_cast<const char*>(body_.data()),
                   static_cast<std::streamsize>(body_.size()));
        server_ =
            std::make_unique<ServerProcess>(std::vector<std::string>{"--release", dir_.string()});
    }
    static void TearDownTestSuite() {
        server_.reset();
        fs::remove_all(dir_);
    }
    void SetUp() override {
        Game::Debug::EnableLog = true;
        server_->ResetStats();
    }
    bool Until(const std::function<bool()>& cond) {
        return ServerProcess::TickUntil(engine, cond, 30, 0.05);
    }

    Engine engine;
    plat::engine::ScopedLogCapture log;
    DownloadMgr* mgr = engine.CreateObject("DownloadMgr")->AddComponent<DownloadMgr>();
    static inline fs::path dir_;
    static inline std::vector<uint8_t> body_;
    static inline std::unique_ptr<ServerProcess> server_;
};

TEST_F(DownloadMgrReal, SuccessHandsTheWholeBodyThenReleasesTheRequest) {
    Seen seen;
    mgr->SetBodyDigest(true);
    mgr->Download(server_->contentBase() + "ui/main.ab", Recorder(seen), -1);
    ASSERT_TRUE(Until([&] { return seen.calls > 0; }));
    engine.Tick(0.05);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.gotRequest);
    EXPECT_TRUE(seen.bytes == body_);
    EXPECT_EQ(seen.md5, HexMd5(body_));
    EXPECT_TRUE(seen.request.expired());
    EXPECT_EQ(server_->Stats().Count("/res/ui/main.ab"), 1u);
}

TEST_F(DownloadMgrReal, ByteProgressCountsWhatArrivedOfWhatTheAnswersAnnounced) {
    // 1 MB/s: the throttled body takes about 3 s after its length is known, so the
    // middle reading below sees it unfinished even on a loaded machine.
    server_->AddFault(R"({"path":"/res/ui/main.ab","kind":"throttle","count":1,"rate":1000000})");
    EXPECT_EQ(mgr->bytes().known, 0);
    int ended = 0;
    auto cb = [&](WebRequest*) { ++ended; };
    mgr->Download(server_->contentBase() + "ui/main.ab", cb, -1);
    mgr->Download(server_->contentBase() + "ui/main.ab", cb, -1);
    auto size = static_cast<int64_t>(body_.size());
    // Both lengths known: the unthrottled answer may already be complete, the other not.
    ASSERT_TRUE(Until([&] { return mgr->bytes().known == 2 * size; }));
    auto mid = mgr->bytes();
    EXPECT_LT(mid.done, mid.known);  // the throttled one is still coming
    ASSERT_TRUE(Until([&] { return ended == 2; }));
    EXPECT_EQ(mgr->bytes().done, 2 * size);
    EXPECT_EQ(mgr->bytes().known, 2 * size);
    server_->ClearFaults();
}

TEST_F(DownloadMgrReal, NotFoundLogsOneLineAndCallsBackOnceWithNothing) {
    Seen seen;
    mgr->Download(server_->contentBase() + "nothing.ab", Recorder(seen), -1);
    ASSERT_TRUE(Until([&] { return seen.calls > 0; }));
    for (int i = 0; i < 3; ++i) engine.Tick(0.05);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.gotRequest);
    EXPECT_EQ(log->Count("Download failed HTTP/1.1 404 Not Found"), 1u);
    EXPECT_EQ(log->Entries().size(), 1u);
}

TEST_F(DownloadMgrReal, PositiveDelayReachesTheServerOnlyAfterThatGameTime) {
    Seen seen;
    mgr->Download(server_->contentBase() + "ui/main.ab", Recorder(seen), 2.5f);
    for (int i = 0; i < 9; ++i) engine.Tick(0.25);  // 2.25 s of game time
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server_->Stats().Count("/res/ui/main.ab"), 0u);
    ASSERT_TRUE(Until([&] { return seen.calls > 0; }));
    EXPECT_GE(engine.time().time, 2.5 - 1e-6);
    EXPECT_TRUE(seen.bytes == body_);
    EXPECT_EQ(server_->Stats().Count("/res/ui/main.ab"), 1u);
}

TEST_F(DownloadMgrReal, RefusedConnectionCallsBackWithNothing) {
    Seen seen;
    mgr->Download("http://127.0.0.1:1/x", Recorder(seen), -1);
    ASSERT_TRUE(Until([&] { return seen.calls > 0; }));
    EXPECT_FALSE(seen.gotRequest);
    ASSERT_EQ(log->Entries().size(), 1u);
    EXPECT_THAT(log->Messages()[0], ::testing::StartsWith("Download failed "));
    EXPECT_GT(log->Messages()[0].size(), std::string("Download failed ").size());
}

}  // namespace
