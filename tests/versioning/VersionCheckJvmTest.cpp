// The version check end to end on the real JVM: the desktop Java side computes
// the query's proof value and opens the enciphered ("ecp" 1) answer of the
// reference server, which checks the signature and the proof value. Part of the
// one JVM test binary.
#include <gtest/gtest.h>

#include "BuildSettings.h"
#include "platform/java/JvmWorld.h"
#include "platform/testing/ServerProcess.h"
#include "versioning/VersionWorld.h"

namespace {

namespace fs = std::filesystem;
using plat::http::ServerProcess;
using versiontest::ListText;
using versiontest::Md5Hex;
using versiontest::WriteFile;

class VersionCheckJvmTest : public versiontest::VersionWorld {
protected:
    void SetUp() override {
        VersionWorld::SetUp();
        auto& world = jvmtest::JvmWorld::Get();
        // One settings file for both ends: the shell's signing suffix and the keys
        // the Java side and the server share.
        settings = tmp.path() / "settings.json";
        WriteFile(settings, std::string(R"({"shell":{"SignSuffix":")") +
                                std::string(BuildSettings::SignSuffix) +
                                R"("},"desktop":{"aes_key":"Jvm0TestAesKey16","ngister_key":)"
                                R"("jvm-version-test","channel_name":"jvm","version_name":)"
                                R"("1.0.2","package_name":"com.example.version"}})");
        world.Configure(world.NewDataDir());
        world.bridge().SetSystemProperty("shell.settings", settings.string());
        StartBridge(world.bridgePtr());
        RegisterController();
        Tick();
    }
    void TearDown() override {
        server.reset();
        VersionWorld::TearDown();
        auto& world = jvmtest::JvmWorld::Get();
        world.Configure(world.NewDataDir());
    }

    fs::path settings;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(VersionCheckJvmTest, EncipheredAnswerIsOpenedByTheJavaSideAndTheCheckGoesOn) {
    const fs::path release = tmp.path() / "release";
    WriteFile(release / "b.ab", "b-2");
    WriteFile(release / "Version.txt", ListText{"1.0.3", {{"b.ab", Md5Hex("b-2")}}}.Text());
    WritePackageList(ListText{"1.0.2", {{"b.ab", Md5Hex("b-1")}}}.Text());
    ServerProcess::Options o;
    o.args = {"--release", release.string(), "--encrypt", "--quiet"};
    o.settingsPath = settings.string();
    server = std::make_unique<ServerProcess>(o);
    Game::GameDefine::OverrideServerUrls(server->baseUrl(), server->baseUrl() + "/test");

    auto& m = NewManager();
    std::optional<bool> result;
    m.StartCheckVersion([&](bool r) { result = r; });
    ASSERT_TRUE(TickUntil([&] { return result.has_value() || PanelShown(); }));
    ASSERT_EQ(result, true);
    EXPECT_EQ(server->Stats().accepted, 1u);  // signature and proof value held
    EXPECT_EQ(Game::GameDefine::ResURL, server->contentBase());
    EXPECT_TRUE(log->ContainsSubstring("ResCallBack:\""));  // the enciphered payload
    EXPECT_FALSE(log->ContainsSubstring("解析错误"));
    EXPECT_EQ(Paths(m.listNeedUpdate()), std::vector<std::string>{"b.ab"});
}

}  // namespace
