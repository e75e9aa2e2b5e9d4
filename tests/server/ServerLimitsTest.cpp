// The running server's limits: deadlines a trickling client cannot stretch, bounded
// request heads and bodies, bounded counters, and the admin routes on their own port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <httplib.h>
#include <openssl/ssl.h>
#include <poll.h>

#include "RawHttp.h"
#include "platform/json/Value.h"
#include "platform/testing/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using plat::http::ServerProcess;
using servertest::Exchange;
using servertest::StatusOf;
using ::testing::HasSubstr;

class ServerLimitsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("server-limits-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "Version.txt") << "version,1.0.3\n";
        server_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--release", dir_.string(), "--quiet", "--max-body", "1000",
                                     "--header-timeout", "1", "--body-timeout", "1"});
    }
    static void TearDownTestSuite() {
        server_.reset();
        fs::remove_all(dir_);
    }
    static inline fs::path dir_;
    static inline std::unique_ptr<ServerProcess> server_;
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
    ServerProcess::Options plain;
    plain.admin = false;
    ServerProcess without(plain);
    EXPECT_EQ(StatusOf(Exchange(without.port(), stats + "\r\n")), 404);
    EXPECT_THROW(without.Stats(), std::runtime_error);

    ServerProcess with;  // the helper starts it with --admin and a token of its own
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
    auto certs = ServerProcess::MakeTestCertificates((dir / "pki").string());
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "HTTPS" : "HTTP");
        std::vector<std::string> args = {"--release", dir.string(), "--quiet", "--idle-timeout",
                                         "60", "--fault", "/res/slow.txt=stall,seconds=1"};
        if (https) args.insert(args.end(), {"--cert", certs.serverCert, "--key", certs.serverKey});
        ServerProcess server(args);
        httplib::Client idle(server.baseUrl()), busy(server.baseUrl());
        for (auto* c : {&idle, &busy}) {
            c->enable_server_certificate_verification(false);
            c->set_keep_alive(true);
            c->set_read_timeout(10);
        }
        ASSERT_TRUE(idle.Get("/res/none"));  // then kept alive, idle
        std::optional<httplib::Result> answer;
        std::thread request([&] { answer.emplace(busy.Get("/res/slow.txt")); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stall has begun
        server.Signal(SIGTERM);
        request.join();
        ASSERT_TRUE(*answer) << httplib::to_string(answer->error());
        EXPECT_EQ((*answer)->status, 200);
        EXPECT_EQ((*answer)->body, "answered in full\n");
        EXPECT_EQ(server.WaitForExit(10), 0) << server.Log();
        EXPECT_THROW(servertest::Connect(server.port()), std::runtime_error);
        EXPECT_THAT(server.Log(), HasSubstr("draining"));
    }
    fs::remove_all(dir);
}

// Slow clients hold connections, not workers: with 400 of them sending half a head (or,
// over HTTPS, not even a handshake), a normal request is answered long before their
// deadline, over HTTP and HTTPS alike. Over the per-address limit a connection gets 503.
TEST(ServerSlowClientsTest, NormalRequestsAreAnsweredWhile400SlowClientsWait) {
    fs::path dir = fs::temp_directory_path() / ("server-slow-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "Version.txt") << "version,1.0.3\n";
    auto certs = ServerProcess::MakeTestCertificates((dir / "pki").string());
    for (bool https : {false, true}) {
        SCOPED_TRACE(https ? "HTTPS" : "HTTP");
        std::vector<std::string> args = {"--release", dir.string(), "--quiet", "--threads", "4",
                                         "--header-timeout", "60",   "--idle-timeout", "60",
                                         "--max-connections-per-address", "60"};
        if (https) args.insert(args.end(), {"--cert", certs.serverCert, "--key", certs.serverKey});
        ServerProcess server(args);
        std::vector<int> slow;
        for (int i = 0; i < 400; ++i) {
            std::string source = "127.0.0." + std::to_string(2 + i / 50);
            slow.push_back(servertest::Connect(server.port(), source.c_str()));
            if (!https) servertest::SendAll(slow.back(), "GET /res/Version.txt HTTP/1.1\r\nHost: x\r\nX-S");
        }
        httplib::Client client(server.baseUrl());
        client.enable_server_certificate_verification(false);
        client.set_read_timeout(5);
        client.set_connection_timeout(5);
        for (int i = 0; i < 3; ++i) {
            auto answer = client.Get("/res/Version.txt");
            ASSERT_TRUE(answer) << httplib::to_string(answer.error());
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, "version,1.0.3\n");
        }
        // The 61st connection from one address is refused at once; the others stay.
        std::vector<int> same;
        for (int i = 0; i < 60; ++i) same.push_back(servertest::Connect(server.port(), "127.0.1.1"));
        int over = servertest::Connect(server.port(), "127.0.1.1");
        std::string refused = servertest::ReadUntilClosed(over, 5);
        if (https)
            EXPECT_EQ(refused, "");  // no TLS yet to say it in: closed
        else
            EXPECT_EQ(StatusOf(refused), 503) << refused;
        for (int fd : same) close(fd);
        close(over);
        for (int fd : slow) close(fd);
    }
    fs::remove_all(dir);
}

// Over HTTPS the head has its deadline as over HTTP: a client that completes the
// handshake and then trickles its head gets 408 once the head's time is up.
TEST(ServerSlowClientsTest, ATricklingTlsClientMeetsTheHeadDeadline) {
    fs::path dir = fs::temp_directory_path() / ("server-tls-" + std::to_string(::getpid()));
    auto certs = ServerProcess::MakeTestCertificates((dir / "pki").string());
    ServerProcess server(std::vector<std::string>{"--quiet", "--header-timeout", "1", "--cert",
                                                  certs.serverCert, "--key", certs.serverKey});
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    int fd = servertest::Connect(server.port());
    SSL_set_fd(ssl, fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string head = "GET /res/Version.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " +
                       std::string(40, 's') + "\r\n\r\n";
    size_t sent = 0;
    std::string answer;
    for (char c : head) {
        if (SSL_write(ssl, &c, 1) != 1) break;
        ++sent;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) break;  // the server answered (and closes)
    }
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(StatusOf(answer), 408) << answer;
    EXPECT_LT(sent, head.size());
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
    fs::remove_all(dir);
}

}  // namespace
