// The failure-cause record: the first cause since the last retry is kept and
// sends the one analytics event, naming its kind and nothing else; its
// consequences send none; URLs lose their query.
#include "versioning/LaunchFailure.h"

#include <gtest/gtest.h>

#include <variant>

#include "sdk/SdkFixture.h"

namespace {

using Game::FailureKind;
using Game::LaunchFailures;

class LaunchFailureTest : public sdktest::SdkFixture {
protected:
    // The event texts the bridge sent to the Java side.
    std::vector<std::string> Reports() const {
        std::vector<std::string> out;
        for (const auto& c : fake->CallsOf("reportData"))
            out.push_back(std::get<std::string>(c.args.at(0).value()));
        return out;
    }
};

TEST_F(LaunchFailureTest, TheFirstCauseIsKeptUntilClearedAndReportedOnceByKindOnly) {
    InitSdk();
    std::vector<std::string> observed;
    LaunchFailures::SetObserver([&](const Game::LaunchFailure& f) { observed.push_back(f.Line()); });
    // A wrong key: every bundle refuses to open, then the code is missing.
    LaunchFailures::Record(FailureKind::Key, "bundle /data/Android: cannot decrypt");
    LaunchFailures::Record(FailureKind::Key, "bundle /data/appres: cannot decrypt");
    LaunchFailures::Record(FailureKind::HotCode, "module Assembly-CSharp.dll is missing");
    ASSERT_TRUE(LaunchFailures::Current());
    EXPECT_EQ(LaunchFailures::Current()->Line(), "key: bundle /data/Android: cannot decrypt");
    EXPECT_EQ(observed.size(), 3u);
    const std::string key =
        R"({"eventName":"launch_failure","params":[{"paramName":"kind","paramValue":"key"}]})";
    EXPECT_EQ(Reports(), std::vector<std::string>{key});

    LaunchFailures::Clear();  // the retry
    EXPECT_FALSE(LaunchFailures::Current());
    LaunchFailures::Record(FailureKind::HttpStatus, "HTTP 404 from http://h/res/Version.txt");
    EXPECT_EQ(LaunchFailures::Current()->kind, FailureKind::HttpStatus);
    EXPECT_EQ(Reports(),
              (std::vector<std::string>{
                  key,
                  R"({"eventName":"launch_failure","params":[{"paramName":"kind","paramValue":"http-status"}]})"}));
}

TEST_F(LaunchFailureTest, ARecordBeforeTheBridgeIsUpIsKeptWithoutAReport) {
    // No Init: the bridge refuses calls; the record must not become a second failure.
    EXPECT_NO_THROW(LaunchFailures::Record(FailureKind::LocalStorage, "cannot create /data/x"));
    EXPECT_EQ(LaunchFailures::Current()->Line(), "local-storage: cannot create /data/x");
    EXPECT_TRUE(Reports().empty());
}

TEST(LaunchFailureText, KindsAndPlainUrls) {
    EXPECT_EQ(Game::ToString(FailureKind::Network), "network");
    EXPECT_EQ(Game::ToString(FailureKind::HttpStatus), "http-status");
    EXPECT_EQ(Game::ToString(FailureKind::ServerContent), "server-content");
    EXPECT_EQ(Game::ToString(FailureKind::LocalStorage), "local-storage");
    EXPECT_EQ(Game::ToString(FailureKind::Package), "package");
    EXPECT_EQ(Game::ToString(FailureKind::Key), "key");
    EXPECT_EQ(Game::ToString(FailureKind::HotCode), "hot-code");
    struct Case {
        const char* url;
        const char* plain;
    } cases[] = {
        {"http://h:1/u3dupdate?device_id=d&sign=s", "http://h:1/u3dupdate"},
        {"http://h/res/Version.txt", "http://h/res/Version.txt"},
        {"https://h/p#frag?x", "https://h/p"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(LaunchFailures::PlainUrl(c.url), c.plain) << c.url;
}

}  // namespace
