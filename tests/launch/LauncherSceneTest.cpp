// The launcher scene the hosts load: the receiver, and the launch controller linked
// to a loading screen whose every control field names its object.
#include "launch/LauncherScene.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "ShellTest.h"
#include "launch/GameEntry.h"
#include "launch/Loading.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Ui.h"
#include "sdk/SdkMono.h"

namespace {

namespace fs = std::filesystem;

// Every control field names the object of its name below the screen; the panels wait
// hidden until the launch shows them, the label and the bar show.
void ExpectEveryControlLinked(const Game::Loading& loading) {
    const Game::Loading::Controls& c = loading.controls();
    using plat::engine::Component;
    // A row fills one pointer: component for a field holding a control, object for a field holding
    // a whole panel. The null one picks the comparison in the loop. A control field left unlinked
    // is null too and lands in the object branch, where null against the object found still fails,
    // so a missing link can't pass unnoticed.
    struct Control {
        const char* path;  // below the loading screen
        const Component* component;
        const plat::engine::GameObject* object;
    };
    const Control controls[] = {
        {"lbl_Loading", c.lbl_Loading, nullptr},
        {"slider_Progress", c.slider_Progress, nullptr},
        {"wechatLogin", nullptr, c.wechatLogin},
        {"wechatLogin/btn_Login", c.btn_Login, nullptr},
        {"wechatLogin/togAgree", c.togAgree, nullptr},
        {"wechatLogin/btn_Private", c.btn_Private, nullptr},
        {"wechatLogin/btn_User", c.btn_User, nullptr},
        {"wechatNotice", nullptr, c.wechatNotice},
        {"wechatNotice/btn_PrivateNotice", c.btn_PrivateNotice, nullptr},
        {"wechatNotice/btn_UserNotice", c.btn_UserNotice, nullptr},
        {"wechatNotice/btn_Agree", c.btn_Agree, nullptr},
        {"wechatNotice/btn_NoAgree", c.btn_NoAgree, nullptr},
        {"netError", nullptr, c.netError},
        {"netError/btn_Retry", c.btn_Retry, nullptr},
    };
    const plat::engine::GameObject* screen = loading.gameObject();
    for (const Control& control : controls) {
        SCOPED_TRACE(control.path);
        const plat::engine::GameObject* object = screen->FindChild(control.path);
        // Leaves this helper only, not the calling test; the remaining rows and the visibility
        // checks are then skipped.
        ASSERT_NE(object, nullptr);
        if (control.component)
            EXPECT_EQ(control.component->gameObject(), object);
        else
            EXPECT_EQ(control.object, object);
    }
    EXPECT_FALSE(c.wechatLogin->activeSelf());
    EXPECT_FALSE(c.wechatNotice->activeSelf());
    EXPECT_FALSE(c.netError->activeSelf());
    EXPECT_TRUE(c.lbl_Loading->gameObject()->activeInHierarchy());
    EXPECT_TRUE(c.slider_Progress->gameObject()->activeInHierarchy());
}

// Gives each test its own engine over an empty directory, so no files from an earlier run can
// influence what a scene does when it loads.
class LauncherSceneTest : public ShellTest {
protected:
    void SetUp() override {
        // The random suffix keeps test processes running side by side out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("shell-launcher-scene-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
        plat::engine::EngineConfig config;
        config.persistentDataPath = dir_.string();
        config.streamingAssetsPath = dir_.string();
        engine_ = std::make_unique<plat::engine::Engine>(std::move(config));
    }
    void TearDown() override {
        // The engine goes first, since its configured paths point into the directory removed next.
        engine_.reset();
        // With an error code, remove_all reports a failed deletion instead of throwing, so
        // leftover files don't fail the test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    fs::path dir_;
    std::unique_ptr<plat::engine::Engine> engine_;
};

TEST_F(LauncherSceneTest, LinksTheLauncherToEveryControlOfItsLoadingScreen) {
    // The scene is loaded by name, so it has to be registered with this engine beforehand.
    Game::RegisterLauncherScene(*engine_);
    engine_->LoadScene(Game::kLauncherSceneName);

    // The receiver renames itself when it wakes.
    const plat::engine::GameObject* receiver = engine_->Find("QelUnityManager");
    ASSERT_NE(receiver, nullptr);
    EXPECT_NE(receiver->GetComponent<SDK::SdkMono>(), nullptr);
    const Game::LauncherObjects found = Game::FindLauncherObjects(*engine_);
    ASSERT_NE(found.entry, nullptr);
    ASSERT_NE(found.loading, nullptr);
    // Both objects existing isn't enough: the controller's reference must lead to this very
    // screen.
    EXPECT_EQ(found.entry->_Loading.Get(), found.loading);

    ExpectEveryControlLinked(*found.loading);
}

TEST_F(LauncherSceneTest, TheLoadingScreenAloneLinksItsControlsBelowItself) {
    // No launcher scene is registered here, so the component types used by the template are
    // registered by hand before it is instantiated.
    plat::engine::RegisterUiComponents();
    Game::Loading::RegisterType();
    plat::engine::GameObject* screen = engine_->Instantiate(Game::LoadingScreenTemplate());
    ASSERT_NE(screen, nullptr);
    auto* loading = screen->GetComponent<Game::Loading>();
    ASSERT_NE(loading, nullptr);
    ExpectEveryControlLinked(*loading);
}

// The lookup has to report absence as null pointers, which callers can test.
TEST_F(LauncherSceneTest, WithoutTheSceneNothingIsFound) {
    const Game::LauncherObjects found = Game::FindLauncherObjects(*engine_);
    EXPECT_EQ(found.entry, nullptr);
    EXPECT_EQ(found.loading, nullptr);
}

}  // namespace
