// The request proof made by the real desktop Java side and checked by the reference
// server: a query is accepted as built, also when the game names its player only to the
// request builder, and refused when any of its parameters is changed or one is added
// after signing, even with the MD5 signature made again. Part of the one JVM test binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "BuildSettings.h"
#include "ShellTest.h"
#include "SignedQuery.h"
#include "base/GameDefine.h"
#include "net/NetUrl.h"
#include "platform/engine/Engine.h"
#include "platform/http/WebRequest.h"
#include "platform/java/JvmWorld.h"
#include "platform/testing/ServerProcess.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

namespace {

namespace fs = std::filesystem;
using Kavri::Url::NetUrl;
using plat::http::ServerProcess;
using plat::http::WebRequest;

class NetUrlJvmTest : public ShellTest {
protected:
    void SetUp() override {
        auto& world = jvmtest::JvmWorld::Get();
        dataDir_ = world.NewDataDir();
        settings_ = dataDir_.parent_path() / (dataDir_.filename().string() + "-settings.json");
        std::ofstream(settings_) << std::string(R"({"shell":{"SignSuffix":")") +
                                        std::string(BuildSettings::SignSuffix) +
                                        R"("},"desktop":{"aes_key":"Jvm0TestAesKey16",)"
                                        R"("ngister_key":"jvm-proof-test","channel_name":"jvm",)"
                                        R"("version_name":"1.0.2","package_name":"com.example"}})";
        ServerProcess::Options o;
        o.args = {"--quiet"};
        o.settingsPath = settings_.string();
        server_ = std::make_unique<ServerProcess>(o);

        plat::engine::EngineConfig cfg;
        cfg.persistentDataPath = (dataDir_ / "persistent").string();
        engine_ = std::make_unique<plat::engine::Engine>(std::move(cfg));
        engine_->CreateObject("Receiver")->AddComponent<SDK::SdkMono>();
        world.Configure(dataDir_);
        world.bridge().SetSystemProperty("shell.settings", settings_.string());
        SDK::SdkMgr::SetBackend(world.bridgePtr());
        SDK::SdkMgr::Instance().Init();
        url_.Init();
    }
    void TearDown() override {
        engine_.reset();
        server_.reset();
        auto& world = jvmtest::JvmWorld::Get();
        world.Configure(world.NewDataDir());
    }
    int Post(const std::string& query) {
        auto r = WebRequest::Post(server_->Url("/u3dupdate?" + query));
        r->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        r->SendWebRequest();
        EXPECT_TRUE(ServerProcess::TickUntil(*engine_, [&] { return r->isDone(); }));
        return static_cast<int>(r->responseCode());
    }

    fs::path dataDir_, settings_;
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<plat::engine::Engine> engine_;
    NetUrl url_;
};

TEST_F(NetUrlJvmTest, AParameterChangedAfterSigningIsRefused) {
    // The game signs its user in on both sides: the query and the Java side.
    url_.SetPlayerInfo("u-1", "y-1");
    SDK::ADUserInfo user;
    user.user_id = "u-1";
    user.yid = "y-1";
    SDK::SdkMgr::Instance().SetUserInfo(user);

    Game::GameDefine::resVersion = "1.0.3";
    Game::GameDefine::baseVersion = "1.0.2";

    EXPECT_EQ(Post(url_.GetCommonUrlData("/u3dupdate")), 200) << server_->Log();
    const std::vector<std::pair<std::string, std::string>> changes = {
        {"device_id", "another-device"}, {"version_name", "9.9.9"}, {"channel_name", "other"},
        {"user_id", "u-2"},              {"yid", "y-2"},             {"platform", "ios"},
        {"game_version", "9.9.9"},       {"base_version", "0.0.1"},  {"box_pkg_name", "other.box"},
        {"mac_addr", "00:00:5e:00:53:01"}, {"os_version", "99"},     {"ii", "other-ii"},
        {"idfa", "other-idfa"},          {"oaid", "other-oaid"},     {"wifi_mac_addr", "02:00:00:00:00:01"},
        {"phone_model", "Other"},        {"phone_brand", "Other"},   {"region", "BR"}};
    for (const auto& [key, value] : changes) {
        std::string changed = neturltest::Resigned(url_.GetCommonUrlData("/u3dupdate"), key, value);
        EXPECT_EQ(Post(changed), 403) << key;
    }
    auto stats = server_->Stats();
    EXPECT_EQ(stats.accepted, 1u);
    EXPECT_EQ(stats.refused, changes.size());
}

TEST_F(NetUrlJvmTest, AGameThatNamesItsPlayerOnlyToTheRequestBuilderIsAccepted) {
    url_.SetPlayerInfo("u-1", "y-1");
    std::string query = url_.GetCommonUrlData("/u3dupdate");
    EXPECT_EQ(neturltest::Field(query, "user_id"), "u-1");
    EXPECT_EQ(Post(query), 200) << server_->Log();
    // Naming another player later moves the proof along with the query.
    url_.SetPlayerInfo("u-2", "y-2");
    EXPECT_EQ(Post(url_.GetCommonUrlData("/u3dupdate")), 200) << server_->Log();
}

}  // namespace
