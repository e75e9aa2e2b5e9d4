// The nonce stores: the in-memory one expires in time order; the Redis one is shared
// by replicas, so a query replayed to another replica is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "NonceStore.h"
#include "RawHttp.h"
#include "Crypto.h"
#include "UpdateAuth.h"
#include "platform/testing/ReferenceServer.h"

// Checks that a nonce can be claimed once per device until it expires, first on MemoryNonceStore
// with made-up times, then on RedisNonceStore against a real server process. LocalRedis starts
// that process and stops it in its destructor; the replica test is skipped when it is not running.
// That test signs one request, sends the same bytes to two ReferenceServer instances sharing the
// Redis URL, and expects only the first send to succeed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace refserver;

TEST(MemoryNonceStoreTest, ClaimsOnceAndForgetsInTimeOrder) {
    MemoryNonceStore store;
    EXPECT_TRUE(store.Claim("d", "n1", 100, 0));
    EXPECT_FALSE(store.Claim("d", "n1", 100, 50));
    EXPECT_TRUE(store.Claim("e", "n1", 100, 50));  // keyed by device and nonce
    // Claim takes device, nonce, expiry and current time. These entries expire at 500 to 1499, and
    // nothing earlier has run out at 60, so the size becomes 2 + 1000.
    for (int i = 0; i < 1000; ++i) store.Claim("d", "late-" + std::to_string(i), 500 + i, 60);
    EXPECT_EQ(store.Size(), 1002u);
    // At 101 the two entries that ran out at 100 go; the later ones stay.
    EXPECT_TRUE(store.Claim("x", "n", 2000, 101));
    EXPECT_EQ(store.Size(), 1001u);
    EXPECT_TRUE(store.Claim("d", "n1", 200, 101));
    // This entry expires at 1499 and is still refused at that very time; from 1500 it can be
    // claimed again.
    EXPECT_FALSE(store.Claim("d", "late-999", 2000, 1499));
    EXPECT_TRUE(store.Claim("d", "late-999", 2000, 1500));
}

TEST(RedisNonceStoreTest, UrlsAndTheirErrors) {
    auto a = RedisNonceStore::ParseUrl("redis://:secret@10.0.0.5:6380/3");
    EXPECT_EQ(a.host, "10.0.0.5");
    EXPECT_EQ(a.port, 6380);
    EXPECT_EQ(a.password, "secret");
    EXPECT_EQ(a.db, 3);
    auto d = RedisNonceStore::ParseUrl("redis://");
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, 6379);
    // Malformed URLs raise std::invalid_argument, while a failed connection raises
    // std::runtime_error, so the two stay distinguishable.
    for (std::string bad : {"http://x", "redis://h:0", "redis://h:70000", "redis://h:x",
                            "redis://h/db"})
        EXPECT_THROW(RedisNonceStore::ParseUrl(bad), std::invalid_argument) << bad;
    // Nothing listens on port 1: the reason is the system's.
    try {
        // The constructor itself connects; LocalRedis relies on that to learn when its server
        // answers.
        RedisNonceStore nowhere("redis://127.0.0.1:1");
        ADD_FAILURE() << "connected to port 1";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Connection refused"));
    }
}

// A redis-server of our own on a free port, gone with the test.
class LocalRedis {
public:
    LocalRedis() {
        const char* binary = "/usr/bin/redis-server";
        if (!fs::exists(binary)) return;
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            // The process id spreads parallel test runs over different ports. With pid 45000 the
            // first try is 25000 and the third 25194; the highest possible value, 40387, is still
            // a valid port.
            port_ = 20000 + static_cast<int>(::getpid() % 20000) + attempt * 97;
            // Saving is turned off so no data outlives the test, and the server stays in the
            // foreground so that the spawned pid remains the one to signal and wait for.
            std::vector<std::string> args = {binary, "--port", std::to_string(port_),
                                             "--bind", "127.0.0.1", "--save", "", "--appendonly",
                                             "no", "--daemonize", "no", "--logfile", ""};
            std::vector<char*> argv;
            for (auto& s : args) argv.push_back(s.data());
            argv.push_back(nullptr);
            pid_t pid;
            if (posix_spawn(&pid, binary, nullptr, nullptr, argv.data(), environ) != 0) return;
            // Up to 100 polls of 20 ms, so about two seconds of waiting per port; a probe that
            // throws just means another round.
            for (int i = 0; i < 100; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                int status;
                if (waitpid(pid, &status, WNOHANG) == pid) break;  // port taken: next one
                try {
                    RedisNonceStore probe(url());
                    pid_ = pid;
                    break;
                } catch (const std::exception&) {
                }
            }
            if (pid_ < 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }
    ~LocalRedis() {
        // The guard matters: kill with -1 would signal every process this user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return pid_ > 0; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST(RedisNonceStoreTest, AReplayToAnotherReplicaIsRefused) {
    LocalRedis redis;
    if (!redis.running()) GTEST_SKIP() << "no redis-server (scripts/bootstrap installs it)";
    RedisNonceStore store(redis.url());
    EXPECT_TRUE(store.Claim("d", "n", 100, 0));
    EXPECT_FALSE(store.Claim("d", "n", 100, 0));
    EXPECT_TRUE(store.Claim("e", "n", 100, 0));

    // Two replicas over the same store, each with a signed query of its own to start.
    using plat::http::ReferenceServer;
    std::vector<std::string> args = {"--redis", redis.url(), "--quiet"};
    ReferenceServer a(args), b(args);
    std::string settingsPath = ReferenceServer::BuildSettingsPath();
    Secrets secrets = LoadSecrets(settingsPath);
    int64_t et = static_cast<int64_t>(std::time(nullptr)) + 300;
    char tail[16];
    // Eight hex digits of expiry time followed by four of the process id, so separate runs get
    // different nonces and a repeated test is not refused as a replay.
    std::snprintf(tail, sizeof tail, "%012llx",
                  static_cast<unsigned long long>(et) * 65536 + static_cast<unsigned>(::getpid() & 0xffff));
    std::string nonce = std::string("0f8b7c2e-1a2b-4c3d-8e9f-") + tail;
    QueryParams p = {{"channel_name", "web"}, {"device_id", "replica-test"}, {"platform", "android"},
                     {"user_id", ""},         {"yid", ""},                   {"nonce_str", nonce},
                     {"et", std::to_string(et)}};
    p.emplace("sign", Signature(SignatureInput("/u3dupdate", "null", "web", "replica-test",
                                               std::to_string(et), nonce, secrets.signSuffix)));
    p.emplace("ngister", HmacSha256Hex(secrets.ngisterKey,
                                       NgisterMessage(ProofFieldsOf(p, "/u3dupdate"))));
    std::string query;
    for (auto [k, v] : p) {
        // Works on a copy of the value, so p keeps the signed form. A bare plus in a query is
        // commonly decoded as a space, which would break the signature.
        for (size_t at; (at = v.find('+')) != std::string::npos;) v.replace(at, 1, "%2B");
        query += (query.empty() ? "" : "&") + k + "=" + v;
    }
    // Asking the server to close lets Exchange return at once instead of waiting for its
    // ten-second limit.
    std::string request = "POST /u3dupdate?" + query +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(servertest::StatusOf(servertest::Exchange(a.port(), request)), 200);
    EXPECT_EQ(servertest::StatusOf(servertest::Exchange(b.port(), request)), 403);
    EXPECT_EQ(servertest::StatusOf(servertest::Exchange(a.port(), request)), 403);
    // A 403 alone could have another cause; the log line ties the refusal to the nonce.
    EXPECT_THAT(b.Log(), ::testing::HasSubstr("nonce already used"));
}

}  // namespace
