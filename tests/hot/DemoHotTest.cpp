// The demo's hot-update code (content/demo/hot) from the hand-over to its
// quit: real bundles for the app, the on-demand build on the scripted
// transport, the bridge on the scripted Java side.
#include <gtest/gtest.h>

#include "HotWorld.h"
#include "net/NetUrl.h"
#include "platform/engine/Files.h"
#include "platform/json/Value.h"
#include "platform/testing/FakeTransport.h"

namespace {

using hottest::HotImage;
using hottest::LibraryImage;
using Kavri::Hot::HotDllMgr;
using plat::http::FakeTransport;

// Ends in a slash because file paths and Level.txt are appended to it directly.
constexpr const char* kBase = "http://cdn.test/res/";

// Packs two releases: the app itself with the demo script as its main module, and a Level folder
// that can be had only through the scripted transport.
class DemoHot : public hottest::HotWorld {
protected:
    void SetUp() override {
        HotWorld::SetUp();
        std::string code = plat::engine::ReadFileText(std::string(SHELL_SOURCE_DIR) +
                                                      "/content/demo/hot/Assembly-CSharp.lua");
        auto modules = hottest::StandardModules();
        // Replaces the sample code from StandardModules and keeps the three library images beside
        // it.
        modules["Assembly-CSharp.dll"] = HotImage(code);
        // The entry template names the component type DemoEntry. The empty field map keeps out the
        // default label, which belongs to EntryBehaviour.
        auto app = PackRelease("app", modules, "DemoEntry", {});

        packer::SourceFolder level(tmp.path() / "src-level", "Level", "1.0.3");
        plat::engine::ObjectTemplate chest{
            "Chest", true, {}, {{"Lid", true, {}, {}}, {"Gold", true, {}, {}}}};
        level.AddPrefab("LevelRes/Chest/Chest.prefab", chest);
        level.Write();
        packer::PackOptions o;
        o.sourceDir = level.dir();
        o.outDir = tmp.path() / "out-level";
        // PackRelease uses the same key, so the app's bundles and the Level bundles are packed
        // alike.
        o.key = std::string(Game::GameDefine::key());
        auto onDemand = packer::Pack(o);
        // Each packed file is answered at the base address plus its listed path; the list itself
        // goes under Level.txt below.
        for (const auto& f : onDemand.files)
            transport->On(
                kBase + f.path,
                FakeTransport::Reply::Bytes(bundle_test::ReadBytes(onDemand.contentDir / f.path)));
        transport->On(std::string(kBase) + "Level.txt",
                      FakeTransport::Reply::Ok(onDemand.listText));

        StartApp("app", app);
        // Must come after HotWorld::SetUp, which resets the GameDefine statics.
        Game::GameDefine::ResURL = kBase;
        // The code is sent from inside the call, before the empty return value. The first test
        // finds it again in the player's id.
        java->AnswerWith("wxLogin", [this](const plat::java::JavaArgs&) {
            java->SendMessage("onGetWechatCode", "wx-code");
            return plat::java::JavaValue{};
        });
        // Plays a whole advert in one call: opened, info, finished, closed. The source "scripted"
        // in the info is what the log line "[demo] ad from scripted" repeats.
        java->AnswerWith("showRewardVideoAd", [this](const plat::java::JavaArgs&) {
            java->SendMessage("onVideoOpensuccess", "ad-1");
            java->SendMessage("onGetAdInfo", R"({"cpm":"0","source":"scripted"})");
            java->SendMessage("onVideoFinish", "ad-1");
            java->SendMessage("onVideoClose", "ad-1");
            return plat::java::JavaValue{};
        });
        // Keeps the reports in the order they arrive, so a test can ask which event came last.
        java->AnswerWith("reportData", [this](const plat::java::JavaArgs& args) {
            events.push_back(plat::json::Value::Parse(args.at(0).text()));
            return plat::java::JavaValue{};
        });
    }

    std::vector<std::string> EventNames() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.At("eventName").AsString());
        return out;
    }

    // Installed when the fixture is constructed, so it is already in place when SetUp registers
    // replies.
    FakeTransport::Installed transport = FakeTransport::Install();
    std::vector<plat::json::Value> events;
};

TEST_F(DemoHot, PlaysFromTheHandOverToItsQuit) {
    // The first launch loaded the code; this one re-enters by the short path.
    HotDllMgr::InitAot();
    Game::GameDefine::isExit = true;

    // The player agrees and presses login once the panel shows.
    bool pressed = false;
    // The condition runs again on every step, so the pressed flag keeps the login to a single
    // click. The click waits for the panel because the script decides when to show it.
    ASSERT_TRUE(engine->TickUntil(
        [&] {
            if (!pressed && loginPanel->activeSelf()) {
                agree->SetIsOn(true);
                loginButton->Click();
                pressed = true;
            }
            return engine->quitRequested();
        },
        600, 0.05));

    EXPECT_EQ(engine->exitCode(), 0);
    EXPECT_TRUE(pressed);
    std::vector<std::string> demo = Lines("[demo] ");
    // A fatal check, because front() and back() below are undefined on an empty vector.
    ASSERT_GE(demo.size(), 6u) << ::testing::PrintToString(demo);
    EXPECT_EQ(demo.front(), "[demo] hot-update code running on resources 1.0.0.0");
    EXPECT_EQ(Lines("[demo] nobody pressed login").size(), 0u);
    auto loggedIn = Lines("[demo] logged in as ");
    ASSERT_EQ(loggedIn.size(), 1u);
    EXPECT_NE(loggedIn[0].find("user_id=u"), std::string::npos) << loggedIn[0];
    EXPECT_NE(loggedIn[0].find("&sign="), std::string::npos) << loggedIn[0];
    EXPECT_EQ(Lines("[demo] placed Chest from LevelRes/Chest/Chest").size(), 1u);
    EXPECT_EQ(Lines("[demo] ad from scripted").size(), 1u);
    EXPECT_EQ(Lines("[demo] ad finished").size(), 1u);
    EXPECT_EQ(demo.back(), "[demo] bye");

    // The chest hangs under the entry object, below the launcher.
    auto* entryObject = launcher->FindChild("Entry");
    ASSERT_NE(entryObject, nullptr);
    EXPECT_NE(entryObject->FindChild("Chest/Gold"), nullptr);

    // The player's ids went into the request builder the launch made.
    ASSERT_TRUE(entry->netUrl);
    // The expected id is the letter y followed by the scripted login code: "y" + "wx-code".
    EXPECT_EQ(entry->netUrl->yid(), std::optional<std::string>("ywx-code"));

    auto names = EventNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "demo_reward"), names.end());
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "loading_scene_close");
    EXPECT_EQ(Game::GameEntry::instance, nullptr);
    // The earlier search proves that at least one reward event exists; this loop checks the
    // outcome in every one of them.
    for (const auto& e : events) {
        if (e.At("eventName").AsString() == "demo_reward") {
            EXPECT_EQ(e.At("params").AsArray().at(0).At("paramValue").AsString(), "finished");
        }
    }
    // Only script errors fail the test; other error lines are let through.
    for (const auto& err : Errors()) EXPECT_EQ(err.find("Script error"), std::string::npos) << err;
}

// The same launch with a silent outside world: login and advert calls return without sending any
// message, the Level list answers 404, and nobody touches the panel. The script has to reach its
// quit through its own timeouts.
TEST_F(DemoHot, GoesOnWhenNobodyLogsInAndNothingAnswers) {
    HotDllMgr::InitAot();
    Game::GameDefine::isExit = true;
    java->Answer("wxLogin", plat::java::JavaValue{});
    java->Answer("showRewardVideoAd", plat::java::JavaValue{});
    transport->On(std::string(kBase) + "Level.txt", FakeTransport::Reply::Status(404));
    // Twice the step limit of the first test, since the waits for the login and the advert must
    // run out before the script quits.
    ASSERT_TRUE(engine->TickUntil([&] { return engine->quitRequested(); }, 1200, 0.05));
    EXPECT_EQ(Lines("[demo] nobody pressed login; logging in for the player").size(), 1u);
    EXPECT_EQ(Lines("[demo] ad timed out").size(), 1u);
    EXPECT_EQ(Lines("[demo] bye").size(), 1u);
    EXPECT_EQ(EventNames().back(), "loading_scene_close");
}

}  // namespace
