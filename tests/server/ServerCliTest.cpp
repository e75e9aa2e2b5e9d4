// The server's command line: version, usage errors with exit status 2 and the nearest
// option, real bounds, warnings at start, the packer's folder as it is, bind errors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "RawHttp.h"
#include "platform/testing/ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using plat::http::ServerProcess;
using ::testing::HasSubstr;

// stdin at its end and --stop-on-stdin-close: a server that starts leaves at once.
ServerProcess::CommandRun Server(const std::string& args) {
    return ServerProcess::RunOnce(args);
}

TEST(ServerCliTest, VersionAndHelpEndWithZero) {
    ServerProcess::CommandRun v = Server("--version");
    EXPECT_EQ(v.exitCode, 0);
    EXPECT_THAT(v.output, ::testing::MatchesRegex("reference_server [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    ServerProcess::CommandRun h = Server("--help");
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_THAT(h.output, HasSubstr("Exit status"));
}

TEST(ServerCliTest, UsageErrorsEndWithTwoAndSayWhatIsWrong) {
    struct Case {
        std::string args, says;
    };
    for (const auto& c : std::vector<Case>{
             {"--prot 80", "unknown option '--prot' (did you mean '--port'?)"},
             {"--relase /tmp", "(did you mean '--release'?)"},
             {"--zzzzzzzz", "unknown option '--zzzzzzzz'\n"},
             {"--port 70000", "70000 is out of range, it must be 0 to 65535"},
             {"--lifetime 0", "it must be 1 to 86400"},
             {"--skew 100000", "it must be 0 to 86400"},
             {"--release /no/such/dir", "/no/such/dir"},
             {"--admin --port 0", "token of at least 16 characters"},
             {"--admin-port 9000", "need --admin"},
             {"--redis http://x", "redis://"},
             {"--redis-timeout 5", "it must be 10 to 60000"},
             {"--claim-window 0", "it must be 1 to 86400"},
             {"--port", "--port"},
         }) {
        ServerProcess::CommandRun r = Server(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.args << ": " << r.output;
        EXPECT_THAT(r.output, HasSubstr(c.says)) << c.args;
        EXPECT_THAT(r.output, HasSubstr("Run 'reference_server --help' for the options."))
            << c.args;
    }
}

TEST(ServerCliTest, AnAnswerKeyThatCannotSignStopsTheStartWithoutShowingIt) {
    fs::path file = fs::temp_directory_path() / ("answer-key-" + std::to_string(::getpid()));
    std::ofstream(file) << "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWJ1dC1ub3QtYS1rZXk=\n"
                           "-----END PRIVATE KEY-----\n";
    ServerProcess::CommandRun r =
        Server("--answer-key " + file.string() + " --port 0 --stop-on-stdin-close");
    fs::remove(file);
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr("the answer key " + file.string() +
                                    ": no Ed25519 private key in PEM form"));
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr("c2VjcmV0")));
}

TEST(ServerCliTest, StartingWithoutSettingsOrReleaseWarns) {
    ServerProcess::CommandRun r = Server("--port 0 --stop-on-stdin-close");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_THAT(r.output, HasSubstr("warning: no --settings"));
    EXPECT_THAT(r.output, HasSubstr("warning: no --release"));
}

TEST(ServerCliTest, ABindErrorGivesTheSystemsReason) {
    ServerProcess first;
    ServerProcess::CommandRun r = Server("--port " + std::to_string(first.port()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.output, HasSubstr("Address already in use"));
    ServerProcess::CommandRun bad = Server("--host 192.0.2.1 --port 0");
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_THAT(bad.output, HasSubstr("Cannot assign requested address"));
}

TEST(ServerCliTest, ThePackersOutputFolderIsServedAsItIs) {
    fs::path out = fs::temp_directory_path() / ("server-cli-" + std::to_string(::getpid()));
    fs::create_directories(out / "content");
    std::ofstream(out / "content" / "Version.txt") << "version,1.0.3\n";
    {
        ServerProcess server(std::vector<std::string>{"--release", out.string()});
        std::string answer = servertest::Exchange(
            server.port(), "GET /res/Version.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(servertest::StatusOf(answer), 200);
        EXPECT_THAT(answer, HasSubstr("version,1.0.3"));
    }
    fs::remove_all(out);
}

}  // namespace
