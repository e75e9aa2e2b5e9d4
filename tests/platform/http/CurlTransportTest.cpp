// libcurl against the reference server: keep-alive, large bodies, broken transfers and
// the time-outs that keep a request from waiting forever.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "platform/engine/Engine.h"
#include "platform/http/BufferPool.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/ServerProcess.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Runs requests against one ServerProcess that the whole suite shares and that serves files
// written once before it starts. A typical case changes HttpSettings or adds a fault for one path,
// downloads through Fetch, which ticks the engine until the request is done, and checks the result
// and error text. Settings and faults outlive a case, so TearDown resets both. The random body
// comes from a fixed seed, so it is the same in each run and lost, repeated or swapped parts show
// up when it is compared.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

class CurlTransportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("http-curl-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        Write("small.txt", std::string("hello"));
        // Kept in memory as well as on disk, so the cases can compare a 24 MiB download with it.
        big_ = RandomBytes(24u << 20, 7);
        Write("big.bin", std::string(big_.begin(), big_.end()));
        Write("half.bin", std::string(200000, 'h'));
        server_ =
            std::make_unique<ServerProcess>(std::vector<std::string>{"--release", dir_.string()});
    }
    static void TearDownTestSuite() {
        // The server stops before the directory it serves is removed.
        server_.reset();
        fs::remove_all(dir_);
    }
    void TearDown() override {
        // A fault that a case did not use up would otherwise strike a later request for the same
        // path.
        server_->ClearFaults();
        HttpSettings::Set(HttpSettings{});
    }
    static void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
    }
    // The path is appended as it is, so contentBase must end with a slash. Running out of time is
    // a non-fatal failure, and the request is returned even if unfinished.
    std::shared_ptr<WebRequest> Fetch(const std::string& path, double timeout = 60) {
        auto r = WebRequest::Get(server_->contentBase() + path);
        r->SendWebRequest();
        EXPECT_TRUE(ServerProcess::TickUntil(
            engine_, [&] { return r->isDone(); }, timeout));
        return r;
    }

    // New for each case, unlike the static members below, which last for the suite.
    Engine engine_;
    static inline fs::path dir_;
    static inline std::vector<uint8_t> big_;
    static inline std::unique_ptr<ServerProcess> server_;
};

TEST_F(CurlTransportTest, FiftySequentialDownloadsUseOneConnection) {
    // A server of its own, so no pooled connection from an earlier case can serve it.
    ServerProcess fresh(std::vector<std::string>{"--release", dir_.string()});
    // Admin calls go to the admin port; every main-port connection is a download's.
    uint64_t before = fresh.Stats().connections;
    // Each download ends before the next one starts, so a single connection is enough if it is
    // kept alive.
    for (int i = 0; i < 50; ++i) {
        auto r = WebRequest::Get(fresh.contentBase() + "small.txt");
        r->SendWebRequest();
        ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        ASSERT_EQ(r->result(), Result::Success) << r->error();
        ASSERT_EQ(r->text(), "hello");
    }
    auto after = fresh.Stats();
    EXPECT_EQ(after.connections - before, 1u);
    // Shows that all 50 downloads reached the server, so the single connection is not due to
    // answers that never went out.
    EXPECT_EQ(after.Count("/res/small.txt"), 50u);
}

TEST_F(CurlTransportTest, LargeBodyArrivesWhole) {
    auto r = Fetch("big.bin");
    ASSERT_EQ(r->result(), Result::Success) << r->error();
    EXPECT_EQ(r->bytes().size(), big_.size());
    EXPECT_TRUE(r->bytes() == big_);
}

TEST_F(CurlTransportTest, LargeBodiesReuseTheReleasedBuffer) {
    // Starts from an empty pool, so the bytes counted later can only come from the first download.
    plat::http::detail::ClearBufferPool();
    auto first = Fetch("big.bin");
    ASSERT_EQ(first->result(), Result::Success);
    // Taken while the request still owns the buffer; afterwards it is only compared as an address,
    // never read through.
    const uint8_t* storage = first->bytes().data();
    first->Dispose();
    // The transport's thread may hold the transfer a moment longer: the buffer comes back
    // as the last holder lets it go.
    EXPECT_TRUE(ServerProcess::TickUntil(
        engine_, [&] { return plat::http::detail::PooledBytes() >= big_.size(); }));
    auto second = Fetch("big.bin");
    ASSERT_EQ(second->result(), Result::Success);
    // The same address proves the reuse, and the comparison after it that the reused buffer holds
    // a full, correct body.
    EXPECT_EQ(second->bytes().data(), storage);
    EXPECT_TRUE(second->bytes() == big_);
    // The second request still holds the buffer, so the pool must be empty.
    EXPECT_EQ(plat::http::detail::PooledBytes(), 0u);
}

TEST_F(CurlTransportTest, ConnectionDroppedMidBodyIsAConnectionError) {
    // The connection breaks after 1000 of the 200000 bytes. With a count of 1 the fault is used
    // up, so the second fetch gets the whole file.
    server_->AddFault(R"({"path":"/res/half.bin","kind":"drop","count":1,"after":1000})");
    auto r = Fetch("half.bin");
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_FALSE(r->error().empty());
    auto again = Fetch("half.bin");
    EXPECT_EQ(again->result(), Result::Success);
    EXPECT_EQ(again->bytes().size(), 200000u);
}

TEST_F(CurlTransportTest, StalledServerEndsInAConnectionErrorAfterTheStallLimit) {
    HttpSettings s;
    // Well below the 4 seconds the server stays silent, so the limit strikes before the answer
    // could still arrive.
    s.stallSeconds = 1;
    HttpSettings::Set(s);
    server_->AddFault(R"({"path":"/res/small.txt","kind":"stall","count":1,"seconds":4})");
    auto r = Fetch("small.txt");
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_THAT(r->error(), HasSubstr("Timeout"));
}

TEST_F(CurlTransportTest, StallMidBodyIsCaughtToo) {
    HttpSettings s;
    s.stallSeconds = 1;
    HttpSettings::Set(s);
    // Here 5000 bytes arrive before the silence, so the limit has to hold for a running transfer
    // and not just for the wait for an answer.
    server_->AddFault(
        R"({"path":"/res/half.bin","kind":"stall","count":1,"seconds":4,"after":5000})");
    auto r = Fetch("half.bin");
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_THAT(r->error(), HasSubstr("Timeout"));
}

TEST_F(CurlTransportTest, ATricklingServerIsCutOffByTheLowSpeedLimit) {
    HttpSettings s;
    s.lowSpeedBytesPerSecond = 1024;
    s.lowSpeedSeconds = 2;
    HttpSettings::Set(s);
    // 200 bytes a second: never silent, so only the low-speed limit ends it.
    server_->AddFault(R"({"path":"/res/half.bin","kind":"throttle","count":1,"rate":200})");
    auto started = std::chrono::steady_clock::now();
    auto r = Fetch("half.bin", 20);
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_EQ(r->error(), "Timeout was reached: under 1024 bytes/s for 2 s");
    // At 200 bytes/s the file would take 1000 seconds; the limit should end it after about 2, and
    // 10 leaves slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // A transfer above the limit is left alone.
    server_->AddFault(R"({"path":"/res/half.bin","kind":"throttle","count":1,"rate":100000})");
    // At 100000 bytes/s the file takes about 2 seconds, far above the 1024 bytes/s limit.
    auto fine = Fetch("half.bin", 20);
    EXPECT_EQ(fine->result(), Result::Success) << fine->error();
    EXPECT_EQ(fine->bytes().size(), 200000u);
}

TEST_F(CurlTransportTest, ATransferSlowForItsLengthEndsAtItsDeadline) {
    HttpSettings s;
    // The server's 20000 bytes/s stay far above this, so only the deadline can end the transfer:
    // the file needs 10 seconds and gets 3.
    s.lowSpeedBytesPerSecond = 1024;
    s.deadlineSeconds = 1;
    s.deadlineBytesPerSecond = 100000;  // 200000 bytes: 1 s + 2 s
    HttpSettings::Set(s);
    server_->AddFault(R"({"path":"/res/half.bin","kind":"throttle","count":1,"rate":20000})");
    auto r = Fetch("half.bin", 20);
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_EQ(r->error(), "Timeout was reached: the transfer ran past its deadline of 3 s");
}

// The transport does not judge content: the length is right and the result is a success, so
// noticing changed bytes is left to whoever uses the body.
TEST_F(CurlTransportTest, CorruptedAnswerIsStillASuccessWithOtherBytes) {
    server_->AddFault(R"({"path":"/res/half.bin","kind":"corrupt","count":1})");
    auto r = Fetch("half.bin");
    ASSERT_EQ(r->result(), Result::Success);
    EXPECT_EQ(r->bytes().size(), 200000u);
    EXPECT_NE(r->text(), std::string(200000, 'h'));
}

TEST_F(CurlTransportTest, SettingsRefuseWaitingForever) {
    HttpSettings s;
    s.stallSeconds = 0;
    EXPECT_THROW(HttpSettings::Set(s), std::invalid_argument);
    s = HttpSettings{};
    s.connectTimeoutSeconds = -1;
    EXPECT_THROW(HttpSettings::Set(s), std::invalid_argument);
    // Goes through the fields by member pointer, starting from the defaults each time, so the zero
    // in that one field is the only reason for the exception.
    for (long HttpSettings::*limit :
         {&HttpSettings::lowSpeedSeconds, &HttpSettings::deadlineSeconds,
          &HttpSettings::deadlineBytesPerSecond}) {
        s = HttpSettings{};
        s.*limit = 0;
        EXPECT_THROW(HttpSettings::Set(s), std::invalid_argument);
    }
    s = HttpSettings{};
    s.lowSpeedBytesPerSecond = -1;
    EXPECT_THROW(HttpSettings::Set(s), std::invalid_argument);
    // A refused Set leaves the current settings as they were: neither the -1 nor the 0 from above
    // took hold.
    EXPECT_EQ(HttpSettings::Current().connectTimeoutSeconds, 15);
    EXPECT_EQ(HttpSettings::Current().stallSeconds, 30);
}

TEST_F(CurlTransportTest, DisposeInFlightAbortsTheTransfer) {
    // At this rate the file takes 10 seconds, so the transfer is still running when Dispose is
    // called.
    server_->AddFault(R"({"path":"/res/half.bin","kind":"throttle","count":1,"rate":20000})");
    auto r = WebRequest::Get(server_->contentBase() + "half.bin");
    r->SendWebRequest();
    for (int i = 0; i < 20; ++i) engine_.Tick(0.01);
    r->Dispose();
    // Result and error stay readable after Dispose, and an aborted request counts as a connection
    // error.
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_EQ(r->error(), "Request aborted");
    // The transport goes on serving: a fresh request succeeds.
    auto next = Fetch("small.txt");
    EXPECT_EQ(next->text(), "hello");
}

TEST_F(CurlTransportTest, HeadRequestHasNoBody) {
    auto r = WebRequest::Head(server_->contentBase() + "small.txt");
    r->SendWebRequest();
    ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
    EXPECT_EQ(r->result(), Result::Success);
    // The file holds five bytes, yet a HEAD answer without them is a success and not a body cut
    // short.
    EXPECT_TRUE(r->bytes().empty());
}

}  // namespace
