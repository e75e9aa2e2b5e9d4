// The reference server itself: its command line, fault injection from the command line
// and the admin route, counters, and the update route without settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/engine/Engine.h"
#include "platform/http/WebRequest.h"
#include "platform/json/Value.h"
#include "platform/testing/ServerProcess.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

using ProcessRun = ServerProcess::CommandRun;

// Exercises the server binary in two ways: RunServer executes it once with a command line and
// yields its exit code and output, while a ServerProcess keeps one running that the tests query
// over HTTP. The fixture writes a release folder and a level folder before each test and removes
// them after it. Its Get sends one request and ticks the engine until the answer is complete, so
// that callers can read the result at once. Tests that need content start a server of their own,
// so faults and counters do not pass from one to the next.
ProcessRun RunServer(const std::string& args) {
    return ServerProcess::RunOnce(args);
}

class ReferenceServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("refserver-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "rel" / "ui");
        fs::create_directories(dir_ / "level");
        std::ofstream(dir_ / "rel" / "Version.txt") << "version,1.0.3\n";
        std::ofstream(dir_ / "rel" / "ui" / "a.ab") << "AAAA";
        std::ofstream(dir_ / "level" / "Level.txt") << "version,2.0.1\n";
        // The release folder has a file of this name too; this text shows up in an answer only if
        // the wrong folder wins.
        std::ofstream(dir_ / "level" / "Version.txt") << "shadowed";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. After
    // a timeout the request therefore comes back unfinished and the test goes on.
    std::shared_ptr<WebRequest> Get(const std::string& url) {
        auto r = WebRequest::Get(url);
        r->SendWebRequest();
        EXPECT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        return r;
    }
    Engine engine_;
    fs::path dir_;
};

TEST_F(ReferenceServerTest, HelpAndBadArguments) {
    ProcessRun help = RunServer("--help");
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_THAT(help.output, HasSubstr("--release"));
    EXPECT_THAT(help.output, HasSubstr("/admin/fault"));
    struct Case {
        std::string args, says;
    };
    // Each line must end the process with an error that names its cause. 70000 lies above the
    // highest port, 65535, and status 200 lies outside the accepted range. /etc/hostname serves as
    // a file that exists but holds no JSON.
    std::vector<Case> cases = {
        {"--port 70000", "--port"},
        {"--nonsense", "nonsense"},
        {"--release /no/such/dir", "/no/such/dir"},
        {"--fault /x=explode", "unknown fault kind"},
        {"--fault nopath", "PATH=KIND"},
        {"--fault /x=status,status=200", "400..599"},
        {"--mount res=/tmp", "begin with \"/\""},
        {"--encrypt --port 0", "--encrypt needs --settings"},
        {"--settings /etc/hostname --port 0", "not JSON"},
    };
    for (const auto& c : cases) {
        ProcessRun r = RunServer(c.args);
        EXPECT_NE(r.exitCode, 0) << c.args;
        EXPECT_THAT(r.output, HasSubstr(c.says)) << c.args;
    }
}

TEST_F(ReferenceServerTest, ServerGoesWhenItsStdinCloses) {
    // The helper keeps the server's stdin open; a test process that dies closes it.
    std::string cmd = "sleep 1 | timeout 20 " + ServerProcess::FindBinary() +
                      " --port 0 --stop-on-stdin-close 2>&1";
    // In the pipeline, sleep holds the write end of the server's stdin for one second and then
    // closes it by ending. Should the server stay up, timeout ends it after 20 seconds with a
    // non-zero status, so the test cannot hang.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    // The output is read to its end before pclose, since a child blocked on a full pipe would
    // never exit.
    std::array<char, 1024> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int status = pclose(p);
    // The shell reports the status of the last command in the pipeline, and timeout passes on the
    // server's own when that ends in time. WEXITSTATUS has a meaning only after WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_THAT(out, HasSubstr("listening on http://127.0.0.1:"));
}

TEST_F(ReferenceServerTest, PortInUseIsAClearError) {
    ServerProcess first;
    // The first server is still running here and holds the port.
    ProcessRun r = RunServer("--port " + std::to_string(first.port()));
    EXPECT_NE(r.exitCode, 0);
    EXPECT_THAT(r.output, HasSubstr("cannot bind"));
}

TEST_F(ReferenceServerTest, ReleaseAndLevelFoldersShareTheContentBase) {
    ServerProcess server(std::vector<std::string>{"--release", (dir_ / "rel").string(), "--level",
                                                  (dir_ / "level").string()});
    // Both folders hold a Version.txt, and the release folder's is the one served.
    EXPECT_EQ(Get(server.contentBase() + "Version.txt")->text(), "version,1.0.3\n");
    EXPECT_EQ(Get(server.contentBase() + "Level.txt")->text(), "version,2.0.1\n");
    EXPECT_EQ(Get(server.contentBase() + "ui/a.ab")->text(), "AAAA");
    // A folder is not listed; it answers like a missing file.
    EXPECT_EQ(Get(server.contentBase() + "ui")->responseCode(), 404);
    // The encoded form of ".." is refused outright, although the path would lead back to a file
    // that exists.
    EXPECT_EQ(Get(server.contentBase() + "ui/%2e%2e/Version.txt")->responseCode(), 400);
    auto stats = server.Stats();
    EXPECT_EQ(stats.Count("/res/Version.txt"), 1u);
    // The five Gets above, refused ones included. The refused path did not count for Version.txt,
    // and fetching the statistics adds nothing.
    EXPECT_EQ(stats.requests, 5u);
}

TEST_F(ReferenceServerTest, FaultsFromTheCommandLine) {
    ServerProcess server(std::vector<std::string>{"--release", (dir_ / "rel").string(), "--fault",
                                                  "/res/ui/a.ab=status,status=502,count=2",
                                                  "--fault", "/res/Version.txt=notfound,count=1"});
    auto url = server.contentBase() + "ui/a.ab";
    // With count=2 the fault answers twice and is then used up, so the third request gets the
    // file.
    EXPECT_EQ(Get(url)->responseCode(), 502);
    EXPECT_EQ(Get(url)->responseCode(), 502);
    EXPECT_EQ(Get(url)->text(), "AAAA");
    EXPECT_EQ(Get(server.contentBase() + "Version.txt")->responseCode(), 404);
    EXPECT_EQ(Get(server.contentBase() + "Version.txt")->responseCode(), 200);
}

TEST_F(ReferenceServerTest, FaultsFromTheAdminRouteWithPrefixPaths) {
    ServerProcess server(std::vector<std::string>{"--release", (dir_ / "rel").string()});
    // The trailing asterisk makes the path a prefix. Without a count the fault stays in force
    // until ClearFaults, hence the same answer twice below.
    server.AddFault(R"({"path":"/res/ui/*","kind":"status","status":500})");
    EXPECT_EQ(Get(server.contentBase() + "ui/a.ab")->responseCode(), 500);
    EXPECT_EQ(Get(server.contentBase() + "ui/a.ab")->responseCode(), 500);
    EXPECT_EQ(Get(server.contentBase() + "Version.txt")->responseCode(), 200);
    server.ClearFaults();
    EXPECT_EQ(Get(server.contentBase() + "ui/a.ab")->responseCode(), 200);
    // A throttle that gives no rate is refused, and the helper reports the refusal as an
    // exception.
    EXPECT_THROW(server.AddFault(R"({"path":"/x","kind":"throttle"})"), std::runtime_error);
    EXPECT_THROW(server.AddFault("not json"), std::runtime_error);
}

TEST_F(ReferenceServerTest, ThrottledAnswerArrivesWhole) {
    std::string body(60000, 'x');
    std::ofstream(dir_ / "rel" / "slow.bin") << body;
    ServerProcess server(std::vector<std::string>{"--release", (dir_ / "rel").string(), "--fault",
                                                  "/res/slow.bin=throttle,rate=200000"});
    auto r = Get(server.contentBase() + "slow.bin");
    EXPECT_EQ(r->result(), Result::Success);
    // The full comparison would show a piece lost, repeated or reordered by the slowed sending.
    EXPECT_EQ(r->text(), body);
}

TEST_F(ReferenceServerTest, StaticFilesAnswerOneByteRangeWithTheirValidators) {
    // Each byte is the digit of its own offset, so a body shows which range was sent: "bytes=2-4"
    // includes both ends and gives "234", and "bytes=-3" means the last three, offsets 7 to 9.
    std::ofstream(dir_ / "rel" / "r.bin") << "0123456789";
    ServerProcess server(std::vector<std::string>{"--release", (dir_ / "rel").string()});
    auto whole = Get(server.contentBase() + "r.bin");
    ASSERT_EQ(whole->responseCode(), 200);
    // Asked for in lower case here and as "ETag" elsewhere: header names are matched without
    // regard to case.
    std::string etag = whole->GetResponseHeader("etag").value_or("");
    std::string lastModified = whole->GetResponseHeader("Last-Modified").value_or("");
    // The expression has to match the whole value, so a weak tag beginning with W/ would fail.
    // If-Range accepts strong tags only.
    EXPECT_THAT(etag, ::testing::MatchesRegex("\".+\""));
    EXPECT_THAT(lastModified, HasSubstr(" GMT"));
    EXPECT_EQ(whole->GetResponseHeader("Accept-Ranges"), "bytes");

    struct Case {
        // An empty ifRange means that the header is not sent; an empty contentRange means that
        // none is expected in the answer.
        std::string range, ifRange;
        long status;
        std::string body, contentRange;
    };
    // Either validator of the current file allows the range, while a foreign one turns the answer
    // into a 200 with everything. Offset 10 is one past the last byte, so that range gets a 416
    // that still tells the size.
    const Case cases[] = {
        {"bytes=4-", "", 206, "456789", "bytes 4-9/10"},
        {"bytes=2-4", "", 206, "234", "bytes 2-4/10"},
        {"bytes=-3", "", 206, "789", "bytes 7-9/10"},
        {"bytes=4-", etag, 206, "456789", "bytes 4-9/10"},
        {"bytes=4-", lastModified, 206, "456789", "bytes 4-9/10"},
        {"bytes=4-", "\"another version\"", 200, "0123456789", ""},
        {"bytes=10-", "", 416, "", "bytes */10"},
        {"bytes=0-1,4-5", "", 200, "0123456789", ""},  // several ranges: the whole file
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range + " If-Range " + c.ifRange);
        auto r = WebRequest::Get(server.contentBase() + "r.bin");
        // Headers have to be set before sending, which is why the fixture's Get is not used here.
        r->SetRequestHeader("Range", c.range);
        if (!c.ifRange.empty()) r->SetRequestHeader("If-Range", c.ifRange);
        r->SendWebRequest();
        ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        EXPECT_EQ(r->responseCode(), c.status);
        EXPECT_EQ(r->text(), c.body);
        EXPECT_EQ(r->GetResponseHeader("Content-Range").value_or(""), c.contentRange);
    }
}

// A kept copy's validator costs no body while the file is unchanged.
TEST_F(ReferenceServerTest, AnUnchangedFileAnswers304ToItsValidator) {
    std::ofstream(dir_ / "rel" / "list.txt") << "version,1.0.3\n";
    ServerProcess server(std::vector<std::string>{"--release", (dir_ / "rel").string()});
    auto first = Get(server.contentBase() + "list.txt");
    std::string etag = first->GetResponseHeader("ETag").value_or("");
    // Without a tag the cases below would compare nothing, so the test ends here.
    ASSERT_FALSE(etag.empty());
    struct Case {
        std::string ifNoneMatch;
        long status;
        std::string body;
    };
    // If-None-Match takes a list and compares weakly, so the W/ form of the tag matches as well,
    // and the asterisk matches whatever file exists. Only a list without the current tag brings
    // the body.
    for (const Case& c : std::vector<Case>{{etag, 304, ""},
                                           {"\"other\", W/" + etag, 304, ""},
                                           {"*", 304, ""},
                                           {"\"other\"", 200, "version,1.0.3\n"}}) {
        auto r = WebRequest::Get(server.contentBase() + "list.txt");
        r->SetRequestHeader("If-None-Match", c.ifNoneMatch);
        r->SendWebRequest();
        ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        EXPECT_EQ(r->responseCode(), c.status) << c.ifNoneMatch;
        EXPECT_EQ(r->text(), c.body) << c.ifNoneMatch;
        if (c.status == 304) {
            // A 304 has no body but still names the validator of the copy it confirms.
            EXPECT_EQ(r->GetResponseHeader("ETag"), etag);
        }
    }
}

TEST_F(ReferenceServerTest, AStatusFaultWithSecondsAsksForARetryAfterThem) {
    ServerProcess server(std::vector<std::string>{"--release", (dir_ / "rel").string()});
    // The seconds field becomes the Retry-After header of the injected answer. With a count of 1
    // the next request is answered normally.
    server.AddFault(R"({"path":"/res/ui/a.ab","kind":"status","status":429,"seconds":7,"count":1})");
    auto r = Get(server.contentBase() + "ui/a.ab");
    EXPECT_EQ(r->responseCode(), 429);
    EXPECT_EQ(r->GetResponseHeader("Retry-After"), "7");
    EXPECT_EQ(r->retryAfterSeconds(), 7.0);
    auto fine = Get(server.contentBase() + "ui/a.ab");
    EXPECT_EQ(fine->GetResponseHeader("Retry-After"), std::nullopt);
    // No header gives nullopt rather than zero, so "retry at once" and "nothing said" stay
    // distinct.
    EXPECT_EQ(fine->retryAfterSeconds(), std::nullopt);
}

TEST_F(ReferenceServerTest, UpdateRouteWithoutSettingsIsDisabled) {
    ServerProcess::Options o;
    o.withSettings = false;
    ServerProcess server(o);
    auto r = WebRequest::Post(server.Url("/u3dupdate"));
    r->SendWebRequest();
    ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
    // The route exists but cannot work, hence 503 and not 404, and the text names the option that
    // is needed.
    EXPECT_EQ(r->responseCode(), 503);
    EXPECT_THAT(r->text(), HasSubstr("--settings"));
}

}  // namespace
