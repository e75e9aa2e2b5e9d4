// The nonce stores: the in-memory one expires in time order; the Redis one is shared
// by replicas, so a query replayed to another replica is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <hiredis/hiredis.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "Crypto.h"
#include "FakeRedis.h"
#include "NonceStore.h"
#include "RawHttp.h"
#include "SignedQuery.h"
#include "UpdateAuth.h"
#include "platform/testing/ServerProcess.h"

// Checks that a nonce can be claimed once per device until it expires, first on MemoryNonceStore
// with made-up times, then on RedisNonceStore against a real server process. LocalRedis starts
// that process and stops it in its destructor; the replica test is skipped when it is not running.
// That test signs one request, sends the same bytes to two ReferenceServer instances sharing the
// Redis URL, and expects only the first send to succeed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace refserver;
using servertest::FreshNonce;
using servertest::SignedRequest;
using servertest::StatsOf;
using servertest::Status;

TEST(MemoryNonceStoreTest, ClaimsOnceAndForgetsInTimeOrder) {
    MemoryNonceStore store;
    EXPECT_EQ(store.Claim("d", "n1", "q1", 100, 0), ClaimResult::New);
    EXPECT_EQ(store.Claim("d", "n1", "q2", 100, 50), ClaimResult::Conflict);
    EXPECT_EQ(store.Claim("d", "n1", "q1", 100, 50), ClaimResult::Repeat);
    EXPECT_EQ(store.Claim("e", "n1", "q2", 100, 50), ClaimResult::New);  // keyed by device
    for (int i = 0; i < 1000; ++i) store.Claim("d", "late-" + std::to_string(i), "q", 500 + i, 60);
    EXPECT_EQ(store.Size(), 1002u);
    // At 101 the two entries that ran out at 100 go; the later ones stay.
    EXPECT_EQ(store.Claim("x", "n", "q", 2000, 101), ClaimResult::New);
    EXPECT_EQ(store.Size(), 1001u);
    EXPECT_EQ(store.Claim("d", "n1", "q2", 200, 101), ClaimResult::New);
    EXPECT_EQ(store.Claim("d", "late-999", "other", 2000, 1499), ClaimResult::Conflict);
    EXPECT_EQ(store.Claim("d", "late-999", "other", 2000, 1500), ClaimResult::New);
}

TEST(RedisNonceStoreTest, UrlsAndTheirErrors) {
    auto a = RedisNonceStore::ParseUrl("redis://:secret@10.0.0.5:6380/3");
    EXPECT_EQ(a.user, "");
    EXPECT_EQ(a.host, "10.0.0.5");
    EXPECT_EQ(a.port, 6380);
    EXPECT_EQ(a.password, "secret");
    EXPECT_EQ(a.db, 3);
    auto u = RedisNonceStore::ParseUrl("redis://shell:p@ss@redis.internal");
    EXPECT_EQ(u.user, "shell");
    EXPECT_EQ(u.password, "p@ss");
    EXPECT_EQ(u.host, "redis.internal");
    auto d = RedisNonceStore::ParseUrl("redis://");
    EXPECT_EQ(d.host, "127.0.0.1");
    EXPECT_EQ(d.port, 6379);
    for (std::string bad : {"http://x", "redis://h:0", "redis://h:70000", "redis://h:x",
                            "redis://h/db"})
        EXPECT_THROW(RedisNonceStore::ParseUrl(bad), std::invalid_argument) << bad;
    // Nothing listens on port 1: the reason is the system's.
    try {
        RedisNonceStore nowhere("redis://127.0.0.1:1");
        ADD_FAILURE() << "connected to port 1";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Connection refused"));
    }
}

// What a claim came to, for the tables below.
std::string Outcome(NonceStore& store, const std::string& digest) {
    try {
        switch (store.Claim("dev", "nonce", digest, 100, 0)) {
            case ClaimResult::New: return "new";
            case ClaimResult::Repeat: return "repeat";
            case ClaimResult::Conflict: return "conflict";
        }
    } catch (const NonceStoreFull&) {
        return "full";
    } catch (const std::runtime_error&) {
        return "error";
    }
    return "?";
}

std::string Bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// Replies as they can arrive on the wire: in pieces, late, malformed, or more than one.
// A claim reads each reply whole, and a connection that answered out of step or too late
// is never used again, so no reply is read as another command's.
TEST(RedisNonceStoreTest, RepliesAsTheyArriveOnTheWire) {
    using Answer = servertest::FakeRedis::Answer;
    using Script = servertest::FakeRedis::Script;
    const Answer pong = {{0, "+PONG\r\n"}};
    const std::string longDigest(600, 'd');  // its reply crosses a 512-byte read
    const std::string longReply = Bulk(longDigest);
    struct Case {
        const char* what;
        std::vector<Script> scripts;
        std::string digest, outcome;
    };
    std::vector<Case> cases = {
        {"PONG in two segments at start, then OK in two",
         {{{{0, "+PO"}, {50, "NG\r\n"}}, {{0, "+"}, {50, "OK\r\n"}}}},
         "q1",
         "new"},
        {"the stored digest across a 512-byte read",
         {{pong, {{0, "$-1\r\n"}}, {{0, longReply.substr(0, 512)}, {50, longReply.substr(512)}}}},
         longDigest,
         "repeat"},
        {"another request's digest", {{pong, {{0, "$-1\r\n"}}, {{0, Bulk("q2")}}}}, "q1", "conflict"},
        {"a multi-line reply to SET: the next reply is read on a fresh connection",
         {{pong, {{0, "*2\r\n+OK\r\n+OK\r\n"}}}, {{{0, "$-1\r\n"}}, {{0, Bulk("q2")}}}},
         "q1",
         "conflict"},
        {"a stray second reply behind the first",
         {{pong, {{0, "+OK\r\n+OK\r\n"}}}, {{{0, "$-1\r\n"}}, {{0, Bulk("q2")}}}},
         "q1",
         "conflict"},
        {"an OK later than the time-out is not taken for the retry's answer",
         {{pong, {{300, "+OK\r\n"}}}, {{{0, "$-1\r\n"}}, {{0, Bulk("q2")}}}},
         "q1",
         "conflict"},
        {"a bulk length that is no number, then a fresh connection",
         {{pong, {{0, "$abc\r\nxyz\r\n"}}}, {{{0, "+OK\r\n"}}}},
         "q1",
         "new"},
        {"Redis gone after start: both attempts fail", {{pong}}, "q1", "error"},
        {"Redis out of memory",
         {{pong, {{0, "-OOM command not allowed when used memory > 'maxmemory'.\r\n"}}}},
         "q1",
         "full"},
        {"an error reply", {{pong, {{0, "-ERR unknown command\r\n"}}}}, "q1", "error"},
    };
    for (const auto& c : cases) {
        servertest::FakeRedis fake(c.scripts);
        RedisNonceStore store(fake.url(), std::chrono::milliseconds(100));
        EXPECT_EQ(Outcome(store, c.digest), c.outcome) << c.what;
        auto commands = fake.Commands();
        ASSERT_GE(commands.size(), 2u) << c.what;
        EXPECT_EQ(commands[1].second,
                  (std::vector<std::string>{"SET", "kavri:" + NonceKey("dev", "nonce"), c.digest,
                                            "NX", "PX", "101000"}))
            << c.what;
    }
}

// Redis restarted: each idle connection of the pool is dead, and the retry after the
// first one failed goes to a fresh connection, not to the next dead one.
TEST(RedisNonceStoreTest, AfterARestartTheRetryTakesAFreshConnection) {
    servertest::FakeRedis fake({{{{0, "+PONG\r\n"}}, {{200, "+OK\r\n"}}},  // then closes
                                {{{0, "+OK\r\n"}}},                         // then closes
                                {{{0, "+OK\r\n"}}}});
    RedisNonceStore store(fake.url());
    // Two claims at once leave two connections in the pool.
    std::thread slow([&] { EXPECT_EQ(store.Claim("d", "a", "q", 100, 0), ClaimResult::New); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(store.Claim("d", "b", "q", 100, 0), ClaimResult::New);
    slow.join();
    EXPECT_EQ(Outcome(store, "q"), "new");
    EXPECT_EQ(fake.Commands().back().first, 2u);  // answered on the third connection
}

TEST(RedisNonceStoreTest, APasswordInTheUrlIsSentFirst) {
    servertest::FakeRedis fake({{{{0, "+OK\r\n"}}, {{0, "+OK\r\n"}}, {{0, "+PONG\r\n"}}}});
    RedisNonceStore store("redis://shell:secret@127.0.0.1:" + fake.url().substr(18) + "/2");
    auto commands = fake.Commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0].second, (std::vector<std::string>{"AUTH", "shell", "secret"}));
    EXPECT_EQ(commands[1].second, (std::vector<std::string>{"SELECT", "2"}));
    EXPECT_EQ(commands[2].second, (std::vector<std::string>{"PING"}));
}

// A redis-server of our own on a free port, as a deployment runs it: behind a password,
// with a memory limit and no eviction (an evicted nonce would open its replay window).
class LocalRedis {
public:
    static constexpr const char* kBinary = "/usr/bin/redis-server";
    LocalRedis() {
        if (!fs::exists(kBinary)) return;
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            // Below the ephemeral range, so no client socket takes it while Redis is down.
            port_ = 20000 + static_cast<int>(::getpid() % 12000) + attempt * 97;
            Start();
        }
    }
    ~LocalRedis() { Stop(); }
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string url() const {
        return "redis://:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port_);
    }
    // On the same port, so the servers' URL stays right.
    void Start() {
        std::vector<std::string> args = {kBinary,      "--port",        std::to_string(port_),
                                         "--bind",     "127.0.0.1",     "--save",
                                         "",           "--appendonly",  "no",
                                         "--daemonize", "no",           "--logfile",
                                         "",           "--requirepass", kPassword,
                                         "--maxmemory", "64mb",         "--maxmemory-policy",
                                         "noeviction"};
        std::vector<char*> argv;
        for (auto& s : args) argv.push_back(s.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, kBinary, nullptr, nullptr, argv.data(), environ) != 0) return;
        // Started in milliseconds when idle; a loaded machine may take seconds.
        for (int i = 0; i < 1000; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) return;  // port taken
            try {
                RedisNonceStore probe(url());
                pid_ = pid;
                return;
            } catch (const std::exception&) {
            }
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // One command straight to this Redis (for CONFIG SET and the like).
    void Command(const std::vector<std::string>& words) const {
        redisContext* c = redisConnect("127.0.0.1", port_);
        ASSERT_TRUE(c && !c->err);
        for (auto cmd : {std::vector<std::string>{"AUTH", kPassword}, words}) {
            std::vector<const char*> argv;
            for (auto& w : cmd) argv.push_back(w.c_str());
            auto* r = static_cast<redisReply*>(
                redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), nullptr));
            ASSERT_TRUE(r);
            EXPECT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
            freeReplyObject(r);
        }
        redisFree(c);
    }

private:
    static constexpr const char* kPassword = "test-redis-password";
    pid_t pid_ = -1;
    int port_ = 0;
};

class RedisReplicasTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!redis_.running()) GTEST_SKIP() << "no redis-server (scripts/bootstrap installs it)";
        secrets_ = LoadSecrets(plat::http::ServerProcess::BuildSettingsPath());
    }
    // A Redis that answers at all answers within 5 s, however loaded the machine; a
    // shorter time only where a case waits for it to run out.
    std::vector<std::string> Args(const char* timeoutMs = "5000") const {
        return {"--redis", redis_.url(), "--quiet", "--redis-timeout", timeoutMs};
    }
    LocalRedis redis_;
    Secrets secrets_;
};

TEST_F(RedisReplicasTest, ARetryOnAnotherReplicaIsAnsweredAReplayIsRefused) {
    RedisNonceStore store(redis_.url());
    EXPECT_EQ(store.Claim("d", "n", "q", 100, 0), ClaimResult::New);
    EXPECT_EQ(store.Claim("d", "n", "q", 100, 0), ClaimResult::Repeat);
    EXPECT_EQ(store.Claim("d", "n", "other", 100, 0), ClaimResult::Conflict);
    EXPECT_EQ(store.Claim("e", "n", "other", 100, 0), ClaimResult::New);

    using plat::http::ServerProcess;
    ServerProcess a(Args()), b(Args());
    std::string nonce = FreshNonce();
    std::string request = SignedRequest(secrets_, "replica-test", nonce);
    // The same request again, on either replica (a proxy retrying it), is answered alike.
    EXPECT_EQ(Status(a.port(), request), 200);
    EXPECT_EQ(Status(b.port(), request), 200);
    EXPECT_EQ(Status(a.port(), request), 200);
    // Another request under the used nonce is a replay, whichever replica gets it.
    std::string other = SignedRequest(secrets_, "replica-test", nonce, "someone-else");
    EXPECT_EQ(Status(b.port(), other), 403);
    EXPECT_EQ(Status(a.port(), other), 403);
    EXPECT_THAT(b.Log(), ::testing::HasSubstr("nonce already used"));
    // One launch, counted once.
    auto sa = StatsOf(a), sb = StatsOf(b);
    EXPECT_EQ(sa["accepted"].get<int>() + sb["accepted"].get<int>(), 1);
    EXPECT_EQ(sa["repeats"].get<int>() + sb["repeats"].get<int>(), 2);
    EXPECT_GE(sa["nonces"].get<int>(), 3);  // the claims above and the launch
}

// Redis stops answering for longer than the replica waits: the query fails (503, the
// client retries), and the retry is not taken for a replay of the claim Redis applied late.
TEST_F(RedisReplicasTest, AStalledRedisTurnsNoLaunchIntoAReplay) {
    plat::http::ServerProcess server(Args("1000"));
    std::string request = SignedRequest(secrets_, "stall-test", FreshNonce());
    kill(redis_.pid(), SIGSTOP);
    int during = Status(server.port(), request);
    kill(redis_.pid(), SIGCONT);
    EXPECT_EQ(during, 503);
    EXPECT_EQ(Status(server.port(), request), 200);
    // Redis applied the first claim late, so the retry reads as a repeat: one launch.
    auto stats = StatsOf(server);
    EXPECT_EQ(stats["accepted"].get<int>() + stats["repeats"].get<int>(), 1);
}

// An outage fails closed, says so once a second rather than once a query, and ends with
// the first query after Redis is back.
TEST_F(RedisReplicasTest, AnOutageFailsClosedWithALineASecondAndRecoversAtOnce) {
    plat::http::ServerProcess server(Args());
    redis_.Stop();
    std::time_t first = std::time(nullptr);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(Status(server.port(), SignedRequest(secrets_, "outage", FreshNonce())), 503);
    std::time_t last = std::time(nullptr);
    std::string log = server.Log();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("nonce store:", at)) != std::string::npos; ++at) ++lines;
    EXPECT_GE(lines, 1u);
    // At most one in each second of the clock the 30 queries met.
    EXPECT_LE(lines, static_cast<size_t>(last - first + 1)) << log;
    redis_.Start();
    ASSERT_TRUE(redis_.running());
    EXPECT_EQ(Status(server.port(), SignedRequest(secrets_, "outage", FreshNonce())), 200);
}

TEST_F(RedisReplicasTest, AFullStoreRaisesTheAlarmAndRefusesToAnswer) {
    plat::http::ServerProcess server(Args());
    redis_.Command({"CONFIG", "SET", "maxmemory", "1"});
    EXPECT_EQ(Status(server.port(), SignedRequest(secrets_, "full", FreshNonce())), 503);
    EXPECT_THAT(server.Log(), ::testing::HasSubstr("ALARM: nonce store full"));
    redis_.Command({"CONFIG", "SET", "maxmemory", "64mb"});
    EXPECT_EQ(Status(server.port(), SignedRequest(secrets_, "full", FreshNonce())), 200);
}

}  // namespace
