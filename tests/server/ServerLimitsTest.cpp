// The running server's limits: deadlines a trickling client cannot stretch, bounded
// request heads and bodies, bounded counters, and the admin routes on their own port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "RawHttp.h"
#include "platform/json/Value.h"
#include "platform/testing/ReferenceServer.h"

namespace {

namespace fs = std::filesystem;
using plat::http::ReferenceServer;
using servertest::Exchange;
using servertest::StatusOf;
using ::testing::HasSubstr;

class ServerLimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("server-limits-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "Version.txt") << "version,1.0.3\n";
        server_ = std::make_unique<ReferenceServer>(std::vector<std::string>{
            "--release", dir_.string(), "--quiet", "--max-body", "1000", "--header-timeout", "1",
            "--body-timeout", "1"});
    }
    static void TearDownTestSuite() {
        server_.reset();
        fs::remove_all(dir_);
    }
    static inline fs::path dir_;
    static inline std::unique_ptr<ReferenceServer> server_;
};

TEST_F(ServerLimitsTest, OversizedRequestsAreRefusedWithTheirStatus) {
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    std::string manyHeaders, bigHeaders;
    for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
    for (int i = 0; i < 3; ++i) bigHeaders += "X-Big-" + std::to_string(i) + ": " + std::string(6000, 'b') + "\r\n";
    const std::string end = "Host: x\r\nConnection: close\r\n\r\n";
    std::vector<Case> cases = {
        {"plain request", "GET /res/Version.txt HTTP/1.1\r\n" + end, 200},
        {"100 header lines", "GET /res/Version.txt HTTP/1.1\r\n" +
                                 manyHeaders.substr(0, manyHeaders.find("X-98:")) + end, 200},
        {"request line over 8 KiB", "GET /res/" + std::string(9000, 'a') + " HTTP/1.1\r\n" + end,
         414},
        {"101 header lines", "GET /res/Version.txt HTTP/1.1\r\n" + manyHeaders + end, 431},
        {"head over 16 KiB", "GET /res/Version.txt HTTP/1.1\r\n" + bigHeaders + end, 431},
        {"body at the limit", "POST /res/Version.txt HTTP/1.1\r\nContent-Length: 1000\r\n" + end +
                                  std::string(1000, 'x'), 404},
        {"body over the limit", "POST /u3dupdate HTTP/1.1\r\nContent-Length: 1001\r\n" + end +
                                    std::string(1001, 'x'), 413},
        {"huge declared body", "POST /u3dupdate HTTP/1.1\r\nContent-Length: 536870912\r\n" + end,
         413},
    };
    for (const auto& c : cases) {
        std::string answer = Exchange(server_->port(), c.request);
        EXPECT_EQ(StatusOf(answer), c.status) << c.what << ": " << answer.substr(0, 200);
    }
    // The server still serves afterwards.
    EXPECT_EQ(StatusOf(Exchange(server_->port(), "GET /res/Version.txt HTTP/1.1\r\n" + end)), 200);
}

// Sends `request` a byte every 100 ms on its own thread; returns the answer and how many
// bytes went out before the server closed.
std::pair<std::string, size_t> Trickle(int port, const std::string& request) {
    int fd = servertest::Connect(port);
    std::atomic<size_t> sent{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (char c : request) {
            if (stop || !servertest::SendAll(fd, std::string(1, c))) break;
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string answer = servertest::ReadUntilClosed(fd, 15);
    stop = true;
    writer.join();
    close(fd);
    return {answer, sent.load()};
}

TEST_F(ServerLimitsTest, ATricklingClientMeetsTheHeadAndBodyDeadlines) {
    // 60 bytes of head at 10 bytes a second would take 6 s; the head may take 1 s.
    std::string head = "GET /res/Version.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " +
                       std::string(20, 's') + "\r\n\r\n";
    auto [answer, sent] = Trickle(server_->port(), head);
    EXPECT_EQ(StatusOf(answer), 408) << answer;
    EXPECT_LT(sent, head.size());

    // A complete head, then a body of 40 bytes at 10 a second; the body may take 1 s.
    std::string post = "POST /u3dupdate HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n";
    int fd2 = servertest::Connect(server_->port());
    ASSERT_TRUE(servertest::SendAll(fd2, post));
    std::atomic<size_t> bodySent{0};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) {
            if (!servertest::SendAll(fd2, "x")) break;
            ++bodySent;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::string bodyAnswer = servertest::ReadUntilClosed(fd2, 15);
    writer.join();
    close(fd2);
    EXPECT_EQ(StatusOf(bodyAnswer), 408) << bodyAnswer;
    EXPECT_LT(bodySent.load(), 40u);
}

TEST_F(ServerLimitsTest, MadeUpPathsShareOneCounter) {
    server_->ResetStats();
    for (int i = 0; i < 300; ++i)
        Exchange(server_->port(), "GET /res/no-such-" + std::to_string(i) +
                                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Exchange(server_->port(), "GET /res/Version.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    auto stats = server_->Stats();
    EXPECT_EQ(stats.Count("(other)"), 300u);
    EXPECT_EQ(stats.Count("/res/Version.txt"), 1u);
    EXPECT_EQ(stats.paths.size(), 2u);
}

TEST_F(ServerLimitsTest, EveryAnswerCarriesADate) {
    std::string answer = Exchange(server_->port(),
                                  "GET /res/Version.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, ::testing::ContainsRegex("\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} "
                                                 "[0-9]{4} [0-9:]{8} GMT\r\n"));
}

TEST(ServerAdminTest, AdminRoutesAreOffByDefaultAndBehindATokenOnLoopback) {
    const std::string stats = "GET /admin/stats HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    ReferenceServer::Options plain;
    plain.admin = false;
    ReferenceServer without(plain);
    EXPECT_EQ(StatusOf(Exchange(without.port(), stats + "\r\n")), 404);
    EXPECT_THROW(without.Stats(), std::runtime_error);

    ReferenceServer with;  // the helper starts it with --admin and a token of its own
    EXPECT_NE(with.adminPort(), with.port());
    EXPECT_EQ(StatusOf(Exchange(with.port(), stats + "\r\n")), 404);  // not on the main port
    EXPECT_EQ(StatusOf(Exchange(with.adminPort(), stats + "\r\n")), 401);
    EXPECT_EQ(StatusOf(Exchange(with.adminPort(),
                                stats + "Authorization: Bearer 0123456789abcdef0123\r\n\r\n")),
              401);
    EXPECT_EQ(StatusOf(Exchange(with.adminPort(), "POST /admin/fault HTTP/1.1\r\nHost: x\r\n"
                                                  "Connection: close\r\nContent-Length: 2\r\n\r\n{}")),
              401);
    EXPECT_NO_THROW(with.Stats());
}

// SIGTERM drains: the request in flight is answered, an idle kept-alive connection does
// not hold the exit, no new connection is taken, and the exit status is 0.
TEST(ServerDrainTest, SigtermAnswersTheRequestInFlightThenExits) {
    fs::path dir = fs::temp_directory_path() / ("server-drain-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "slow.txt") << "answered in full\n";
    ReferenceServer server(std::vector<std::string>{
        "--release", dir.string(), "--quiet", "--idle-timeout", "60", "--fault",
        "/res/slow.txt=stall,seconds=1"});
    int idle = servertest::Connect(server.port());
    ASSERT_TRUE(servertest::SendAll(idle, "GET /res/none HTTP/1.1\r\nHost: x\r\n\r\n"));
    int busy = servertest::Connect(server.port());
    ASSERT_TRUE(servertest::SendAll(busy, "GET /res/slow.txt HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stall has begun
    server.Signal(SIGTERM);
    std::string answer = servertest::ReadUntilClosed(busy, 10);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_THAT(answer, HasSubstr("answered in full"));
    EXPECT_EQ(server.WaitForExit(10), 0) << server.Log();
    EXPECT_THROW(servertest::Connect(server.port()), std::runtime_error);
    EXPECT_THAT(server.Log(), HasSubstr("draining"));
    close(idle);
    close(busy);
    fs::remove_all(dir);
}

}  // namespace
