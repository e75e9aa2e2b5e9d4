// A release folder reached through a link, switched while the server runs: each
// update answer names the release of that moment, whose files stay served after
// the switch; the plain content paths serve the new one at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "SignedQuery.h"

namespace {

namespace fs = std::filesystem;
using plat::http::ServerProcess;
using servertest::Exchange;

std::string Get(int port, const std::string& path) {
    return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}
std::string BodyOf(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

// The content base the update route answers, as a path on the server ("/res/.../").
std::string AnsweredBase(int port, const refserver::Secrets& secrets) {
    std::string answer =
        Exchange(port, servertest::SignedRequest(secrets, "switch-dev", servertest::FreshNonce()));
    EXPECT_EQ(servertest::StatusOf(answer), 200) << answer;
    std::string url = nlohmann::json::parse(BodyOf(answer))["url"];
    return url.substr(url.find("/res/"));
}

void WriteRelease(const fs::path& dir, const std::string& version) {
    fs::create_directories(dir / "content/appres");
    std::ofstream(dir / "content/Version.txt") << "version," << version << "\n";
    std::ofstream(dir / "content/appres/a.bytes") << "a of " << version;
}

// Points `link` at `target` in one step: a new link renamed over the old one.
void SwitchLink(const fs::path& link, const fs::path& target) {
    fs::path fresh = link.parent_path() / (link.filename().string() + ".new");
    fs::create_directory_symlink(target, fresh);
    fs::rename(fresh, link);
}

TEST(ReleaseSwitchTest, AnAnsweredReleaseStaysServedAcrossASwitch) {
    fs::path site = fs::temp_directory_path() / ("release-switch-" + std::to_string(::getpid()));
    fs::remove_all(site);
    WriteRelease(site / "releases/1.0.3", "1.0.3");
    WriteRelease(site / "releases/1.0.4", "1.0.4");
    fs::create_directory_symlink("releases/1.0.3", site / "current");
    const auto secrets = refserver::LoadSecrets(ServerProcess::BuildSettingsPath());
    {
        ServerProcess server(std::vector<std::string>{"--release", (site / "current").string()});
        const std::string first = AnsweredBase(server.port(), secrets);
        ASSERT_NE(first, "/res/") << "a linked release is answered by its own path";
        EXPECT_EQ(BodyOf(Get(server.port(), first + "Version.txt")), "version,1.0.3\n");

        SwitchLink(site / "current", "releases/1.0.4");
        // What the first answer named is still 1.0.3, file by file.
        EXPECT_EQ(BodyOf(Get(server.port(), first + "Version.txt")), "version,1.0.3\n");
        EXPECT_EQ(BodyOf(Get(server.port(), first + "appres/a.bytes")), "a of 1.0.3");
        // New answers and the plain paths are the new release.
        const std::string second = AnsweredBase(server.port(), secrets);
        EXPECT_NE(second, first);
        EXPECT_EQ(BodyOf(Get(server.port(), second + "appres/a.bytes")), "a of 1.0.4");
        EXPECT_EQ(BodyOf(Get(server.port(), "/res/appres/a.bytes")), "a of 1.0.4");
        // Counted under the plain paths; a made-up release is not served.
        EXPECT_EQ(server.Stats().Count("/res/appres/a.bytes"), 3u);
        EXPECT_EQ(servertest::StatusOf(Get(server.port(), "/res/!0123456789abcdef/Version.txt")), 404);
        // Once that release is gone, its paths are not found.
        fs::remove_all(site / "releases/1.0.3");
        EXPECT_EQ(servertest::StatusOf(Get(server.port(), first + "Version.txt")), 404);
    }
    {
        // A plain folder is answered as before.
        ServerProcess server(
            std::vector<std::string>{"--release", (site / "releases/1.0.4").string()});
        EXPECT_EQ(AnsweredBase(server.port(), secrets), "/res/");
    }
    fs::remove_all(site);
}

}  // namespace
