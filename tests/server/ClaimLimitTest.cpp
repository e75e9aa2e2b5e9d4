// Bounded state under a flood: signed queries per device id and per client address are
// limited (429 with Retry-After), and behind nginx the replicas answer only requests
// that carry its shared secret, taking the client address from it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ClaimLimiter.h"
#include "SignedQuery.h"

namespace {

namespace fs = std::filesystem;
using namespace refserver;
using plat::http::ServerProcess;
using servertest::FreshNonce;
using servertest::SignedRequest;
using servertest::StatsOf;
using servertest::Status;

TEST(ClaimLimiterTest, CountsPerDeviceAndPerAddressInItsWindow) {
    ClaimLimiter limiter(2, 3, 60);
    struct Step {
        const char* device;
        const char* address;
        int64_t now, wait;
    };
    for (const Step& s : std::vector<Step>{
             {"d1", "a1", 120, 0},
             {"d1", "a1", 130, 0},
             {"d1", "a1", 140, 40},  // the device's third in the window
             {"d2", "a1", 150, 0},   // the address's third (the refused one did not count)
             {"d3", "a1", 150, 30},  // the address's fourth
             {"d3", "a2", 150, 0},   // another address
             {"d1", "a1", 180, 0},   // a new window
         })
        EXPECT_EQ(limiter.Admit(s.device, s.address, s.now), s.wait)
            << s.device << " " << s.address << " at " << s.now;
    EXPECT_EQ(limiter.Size(), 2u);  // the old window's entries are gone
    ClaimLimiter none(0, 0, 60);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(none.Admit("d", "a", 0), 0);
}

class ClaimLimitServerTest : public ::testing::Test {
protected:
    void SetUp() override { secrets_ = LoadSecrets(ServerProcess::BuildSettingsPath()); }
    Secrets secrets_;
};

TEST_F(ClaimLimitServerTest, PastTheDeviceLimitQueriesAre429WithRetryAfter) {
    ServerProcess server(std::vector<std::string>{"--quiet", "--device-claims", "2"});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Status(server.port(), SignedRequest(secrets_, "busy-dev", FreshNonce())), 200);
    std::string answer =
        servertest::Exchange(server.port(), SignedRequest(secrets_, "busy-dev", FreshNonce()));
    EXPECT_EQ(servertest::StatusOf(answer), 429) << answer;
    EXPECT_THAT(answer, ::testing::ContainsRegex("\r\nRetry-After: [1-9][0-9]*\r\n"));
    EXPECT_THAT(answer, ::testing::HasSubstr(R"({"code":429,"reason":"busy"})"));
    EXPECT_EQ(Status(server.port(), SignedRequest(secrets_, "other-dev", FreshNonce())), 200);
    auto stats = StatsOf(server);
    EXPECT_EQ(stats["limited"].get<int>(), 1);
    EXPECT_EQ(stats["accepted"].get<int>(), 3);
    EXPECT_EQ(stats["nonces"].get<int>(), 3);  // the limited query claimed nothing
}

TEST_F(ClaimLimitServerTest, BehindTheProxyOnlyItsSecretGetsInAndNamesTheClient) {
    fs::path secretFile =
        fs::temp_directory_path() / ("proxy-secret-" + std::to_string(::getpid()));
    const std::string secret = "a-proxy-secret-of-the-test";
    std::ofstream(secretFile) << secret << "\n";
    ServerProcess server(std::vector<std::string>{"--quiet", "--address-claims", "1",
                                                  "--proxy-secret-file", secretFile.string()});
    auto via = [&](const std::string& client, const std::string& secretSent) {
        return "X-Proxy-Secret: " + secretSent + "\r\nX-Real-IP: " + client + "\r\n";
    };
    struct Case {
        const char* what;
        std::string device, headers;
        int status;
    };
    for (const Case& c : std::vector<Case>{
             {"no secret", "p1", "", 403},
             {"a wrong secret", "p1", via("10.0.0.1", "a-proxy-secret-of-the-tesT"), 403},
             {"the secret", "p1", via("10.0.0.1", secret), 200},
             {"the same client address again", "p2", via("10.0.0.1", secret), 429},
             {"another client address", "p3", via("10.0.0.2", secret), 200},
             {"an address said without the secret", "p4", "X-Real-IP: 10.0.0.3\r\n", 403},
         })
        EXPECT_EQ(Status(server.port(), SignedRequest(secrets_, c.device, FreshNonce(), "",
                                                      c.headers)),
                  c.status)
            << c.what;
    EXPECT_EQ(servertest::StatusOf(servertest::Exchange(
                  server.port(), "GET /res/Version.txt HTTP/1.1\r\nHost: x\r\nConnection: "
                                 "close\r\n\r\n")),
              403);
    EXPECT_EQ(StatsOf(server)["unproxied"].get<int>(), 4);
    // A guessable secret is refused at start.
    std::ofstream(secretFile) << "short\n";
    auto run = ServerProcess::RunOnce("--proxy-secret-file " + secretFile.string());
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("at least 16 characters"));
    fs::remove(secretFile);
}

}  // namespace
