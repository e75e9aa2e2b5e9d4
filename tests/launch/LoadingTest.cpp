/*
 * Builds a small loading screen from a template and drives it as the launch and a user would:
 * calls on the Loading component set progress, panels and callbacks, and clicks on its buttons
 * lead back into it. Results are read from the child objects, the captured log or a fake Java
 * side. The fixture instantiates the screen and ticks the engine once before a test body runs,
 * because clicks need the buttons wired. Two process-wide places are involved as well, the
 * bridge's backend and the controller's static instance, and the tests concerned set them up
 * themselves.
 */
#include "launch/Loading.h"

#include <gtest/gtest.h>

#include <memory>

#include "ShellTest.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/engine/ObjectTemplate.h"
#include "platform/engine/Ui.h"
#include "platform/testing/FakeJavaSide.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

namespace {

using plat::engine::Button;
using plat::engine::ComponentTemplate;
using plat::engine::Engine;
using plat::engine::GameObject;
using plat::engine::ObjectPath;
using plat::engine::ObjectTemplate;
using plat::engine::Slider;
using plat::engine::TextLabel;
using plat::engine::Toggle;

// Makes a template with at most one component; an empty type gives a bare object, as used for the
// root and the panels.
ObjectTemplate Node(std::string name, std::string type, bool active = true) {
    ObjectTemplate t;
    t.name = std::move(name);
    t.active = active;
    if (!type.empty()) t.components.push_back(ComponentTemplate{std::move(type), {}});
    return t;
}

// The loading screen as a scene would carry it: controls on child objects,
// linked to the Loading component by their paths.
ObjectTemplate LoadingScreen() {
    // The object names differ from the field names, such as Bar for slider_Progress, so a link can
    // only come from the path given for it. Paths start below this root.
    ObjectTemplate root = Node("LoadingScreen", "");
    ComponentTemplate loading{"Loading",
                              {{"lbl_Loading", ObjectPath{"Label"}},
                               {"slider_Progress", ObjectPath{"Bar"}},
                               {"wechatLogin", ObjectPath{"Login"}},
                               {"btn_Login", ObjectPath{"Login/Button"}},
                               {"togAgree", ObjectPath{"Login/Agree"}},
                               {"btn_Private", ObjectPath{"Login/Private"}},
                               {"btn_User", ObjectPath{"Login/User"}},
                               {"btn_PrivateNotice", ObjectPath{"Notice/Private"}},
                               {"btn_UserNotice", ObjectPath{"Notice/User"}},
                               {"wechatNotice", ObjectPath{"Notice"}},
                               {"btn_Agree", ObjectPath{"Notice/Agree"}},
                               {"btn_NoAgree", ObjectPath{"Notice/NoAgree"}},
                               {"netError", ObjectPath{"NetError"}},
                               {"btn_Retry", ObjectPath{"NetError/Retry"}},
                               {"lbl_Bytes", ObjectPath{"Bytes"}}}};
    root.components.push_back(loading);
    root.children.push_back(Node("Label", "TextLabel"));
    root.children.push_back(Node("Bar", "Slider"));
    root.children.push_back(Node("Bytes", "TextLabel"));
    // The panel itself is off while its children keep their own flags on, so switching this one
    // object shows or hides the whole group.
    ObjectTemplate login = Node("Login", "", false);
    login.children = {Node("Button", "Button"), Node("Agree", "Toggle"), Node("Private", "Button"),
                      Node("User", "Button")};
    root.children.push_back(login);
    ObjectTemplate notice = Node("Notice", "", false);
    notice.children = {Node("Private", "Button"), Node("User", "Button"), Node("Agree", "Button"),
                       Node("NoAgree", "Button")};
    root.children.push_back(notice);
    ObjectTemplate error = Node("NetError", "", false);
    error.children = {Node("Retry", "Button")};
    root.children.push_back(error);
    return root;
}

// Holds one screen per test. The engine owns the objects; screen and loading merely point into it.
// The log capture is a member and therefore exists before SetUp, so warnings written while the
// screen is instantiated are captured too.
class LoadingTest : public ShellTest {
protected:
    void SetUp() override {
        plat::engine::RegisterUiComponents();
        Game::Loading::RegisterType();
        Game::Debug::EnableLog = true;
        screen = engine.Instantiate(LoadingScreen());
        loading = screen->GetComponent<Game::Loading>();
        ASSERT_NE(loading, nullptr);
        engine.Tick(0.02);  // first frame: the buttons are wired
    }

    // Null means either no object at the path or an object without a T, so a wrong path in a test
    // shows up as a null control.
    template <typename T>
    T* Control(std::string_view path) {
        GameObject* o = screen->FindChild(path);
        return o ? o->GetComponent<T>() : nullptr;
    }
    // Reads the object's own flag, not its parents'. The path must exist, as the result of
    // FindChild is used unchecked.
    bool Shown(std::string_view path) { return screen->FindChild(path)->activeSelf(); }
    std::string LabelText() { return Control<TextLabel>("Label")->text(); }

    // The bridge on the scripted Java side, as the launch has started it.
    std::shared_ptr<plat::java::FakeJavaSide> StartBridge() {
        // The order matters: the fake is installed before Init, so the start-up calls reach it,
        // and those are then cleared, so a test sees just the calls it triggers itself.
        auto fake = std::make_shared<plat::java::FakeJavaSide>();
        SDK::SdkMgr::SetBackend(fake);
        engine.CreateObject("Receiver")->AddComponent<SDK::SdkMono>();
        SDK::SdkMgr::Instance().Init();
        fake->ClearCalls();
        return fake;
    }

    Engine engine;
    plat::engine::ScopedLogCapture log;
    GameObject* screen = nullptr;
    Game::Loading* loading = nullptr;
};

TEST_F(LoadingTest, FieldsLinkTheControlsOfTheScreen) {
    const auto& c = loading->controls();
    EXPECT_EQ(c.lbl_Loading, Control<TextLabel>("Label"));
    EXPECT_EQ(c.slider_Progress, Control<Slider>("Bar"));
    EXPECT_EQ(c.wechatLogin, screen->FindChild("Login"));
    EXPECT_EQ(c.togAgree, Control<Toggle>("Login/Agree"));
    EXPECT_EQ(c.btn_Retry, Control<Button>("NetError/Retry"));
    EXPECT_EQ(c.netError, screen->FindChild("NetError"));
}

// A bad path costs only its own field: the screen is still created, the field stays null and the
// log names it.
TEST_F(LoadingTest, AFieldNamingNoControlLeavesItUnlinked) {
    ObjectTemplate t = Node("Other", "");
    t.components.push_back(ComponentTemplate{
        "Loading", {{"lbl_Loading", ObjectPath{"Missing"}}, {"slider_Progress", ObjectPath{""}}}});
    GameObject* other = engine.Instantiate(t);
    auto* l = other->GetComponent<Game::Loading>();
    EXPECT_EQ(l->controls().lbl_Loading, nullptr);
    EXPECT_EQ(l->controls().slider_Progress, nullptr);  // the root has no slider
    l->SetLoading(0.5f);                                // nothing to show it on; no crash
    EXPECT_TRUE(log->ContainsSubstring("lbl_Loading"));
}

TEST_F(LoadingTest, SetLoadingShowsThePercentageAndMovesTheBar) {
    struct Case {
        float value;
        const char* number;
    };
    // The text is the value times 100 with up to seven significant digits and no trailing zeros.
    // 0.6f is stored slightly above 0.6, yet seven digits give 60; 0.4 + 0.2 / 3 is about
    // 0.4666667 and gives 46.66667.
    const Case cases[] = {{0.0f, "0"},
                          {1.0f, "100"},
                          {0.1f, "10"},
                          {0.6f, "60"},
                          {0.4f + 0.2f * 1.0f / 3.0f, "46.66667"}};
    for (const auto& c : cases) {
        loading->SetLoading(c.value);
        EXPECT_EQ(LabelText(), std::string("Game is loading, please wait...(<color=#FFFD36>") +
                                   c.number + "%</color>)")
            << c.value;
        // The bar takes the fraction itself, not the percentage, so the floats compare exactly.
        EXPECT_EQ(Control<Slider>("Bar")->value(), c.value);
    }
}

TEST_F(LoadingTest, ADownloadsBytesAreShownBesideTheBarWhoseTextStaysTheGames) {
    // A scripted download at one sample a second: a 4 MiB file, then a second file of
    // 2 MiB whose length its answer announces half-way.
    constexpr int64_t MiB = 1024 * 1024;
    struct Step {
        double at;
        int64_t done, known;
        const char* shown;
    };
    // The expected rate is the bytes done over the time since the first sample: at 2 s, 3 MiB make
    // 1.5 MiB/s, and the 3 MiB still missing take 2 s. At time 0 there is no rate yet, and with
    // nothing missing the remaining time is dropped.
    const Step steps[] = {
        {0, 0, 0, ""},  // no length known yet
        {0, 0, 4 * MiB, "0 B of 4.0 MiB"},
        {1, 1 * MiB, 4 * MiB, "1.0 MiB of 4.0 MiB, 1.0 MiB/s, 3 s left"},
        {2, 3 * MiB, 6 * MiB, "3.0 MiB of 6.0 MiB, 1.5 MiB/s, 2 s left"},
        {3, 6 * MiB, 6 * MiB, "6.0 MiB of 6.0 MiB, 2.0 MiB/s"},
    };
    // Set once before the loop: the byte samples must alter neither this text nor the bar's
    // position.
    loading->SetLoading(0.4f);
    const std::string bar = LabelText();
    for (const auto& step : steps) {
        loading->SetDownloadBytes(step.at, step.done, step.known);
        EXPECT_EQ(loading->DownloadBytesText(), step.shown) << step.at;
        EXPECT_EQ(Control<TextLabel>("Bytes")->text(), step.shown) << step.at;
        EXPECT_EQ(LabelText(), bar);
    }
    EXPECT_EQ(Control<Slider>("Bar")->value(), 0.4f);
}

// Walks the whole consent path. The login callback may run only when the checkbox is on, and
// agreeing in the notice merely sets the checkbox, so a further click on the login button is
// needed.
TEST_F(LoadingTest, LoginWithoutAgreementShowsTheNoticeUntilTheUserAgrees) {
    int logins = 0;
    loading->ShowLogin([&] { ++logins; });
    EXPECT_TRUE(Shown("Login"));
    EXPECT_FALSE(Shown("Bar"));
    Control<Button>("Login/Button")->Click();
    EXPECT_EQ(logins, 0);
    EXPECT_TRUE(Shown("Notice"));
    EXPECT_TRUE(log->Contains("OnClickWechatLogin"));

    // Declining keeps the checkbox off; the login still shows the notice.
    Control<Button>("Notice/NoAgree")->Click();
    EXPECT_FALSE(Shown("Notice"));
    EXPECT_FALSE(Control<Toggle>("Login/Agree")->isOn());
    Control<Button>("Login/Button")->Click();
    EXPECT_EQ(logins, 0);
    EXPECT_TRUE(Shown("Notice"));

    // Agreeing switches the checkbox on as a click would, without logging in.
    std::vector<bool> toggled;
    // Added after the decline, so it records just what agreeing does: a single notification with
    // true.
    Control<Toggle>("Login/Agree")->AddListener([&](bool on) { toggled.push_back(on); });
    Control<Button>("Notice/Agree")->Click();
    EXPECT_FALSE(Shown("Notice"));
    EXPECT_TRUE(Control<Toggle>("Login/Agree")->isOn());
    EXPECT_EQ(toggled, std::vector<bool>{true});
    EXPECT_EQ(logins, 0);
    Control<Button>("Login/Button")->Click();
    EXPECT_EQ(logins, 1);
}

TEST_F(LoadingTest, LoginWithAgreementRunsTheStoredCallback) {
    Control<Toggle>("Login/Agree")->SetIsOn(true);
    loading->ShowLogin({});
    Control<Button>("Login/Button")->Click();  // no callback stored: nothing happens
    EXPECT_FALSE(Shown("Notice"));
    int logins = 0;
    loading->ShowLogin([&] { ++logins; });
    Control<Button>("Login/Button")->Click();
    EXPECT_EQ(logins, 1);
}

// A second ShowLogin replaces the stored callback; were callbacks collected instead, one click
// would log in twice.
TEST_F(LoadingTest, ShowLoginTwiceKeepsOnlyTheSecondCallback) {
    Control<Toggle>("Login/Agree")->SetIsOn(true);
    int first = 0, second = 0;
    loading->ShowLogin([&] { ++first; });
    loading->ShowLogin([&] { ++second; });
    Control<Button>("Login/Button")->Click();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// What the running login action may still reach after it stored its successor.
std::weak_ptr<int> g_loginCapture;
// Written from inside the running action, the one moment at which the question can be asked. Both
// are globals so that the action can look without touching its own captures, which would be gone
// if replacing it had destroyed it.
bool g_loginCaptureAliveAfterReplace = false;

TEST_F(LoadingTest, ALoginActionThatShowsTheLoginAgainKeepsItsStateToTheEnd) {
    // The login fails and the game offers the login panel again with a new action.
    Control<Toggle>("Login/Agree")->SetIsOn(true);
    auto state = std::make_shared<int>(1);
    g_loginCapture = state;
    g_loginCaptureAliveAfterReplace = false;
    // A local copy of the member pointer, so the lambda needn't capture the fixture.
    Game::Loading* screenLoading = loading;
    int retries = 0;
    loading->ShowLogin([state, screenLoading, &retries] {
        // Overwrites the stored action while that action is still running; the caller has to keep
        // the running one alive until it returns.
        screenLoading->ShowLogin([&retries] { ++retries; });
        g_loginCaptureAliveAfterReplace = !g_loginCapture.expired();
    });
    // Drops the test's own reference. From here the action's capture alone keeps the int alive, so
    // the weak pointer expires exactly when the action is destroyed.
    state.reset();
    Control<Button>("Login/Button")->Click();
    EXPECT_TRUE(g_loginCaptureAliveAfterReplace);
    EXPECT_TRUE(g_loginCapture.expired());  // replaced, and gone once it returned
    // The second click reaches the successor, which shows that finishing the first action did not
    // wipe what it had stored.
    Control<Button>("Login/Button")->Click();
    EXPECT_EQ(retries, 1);
}

// Hiding the login swaps the bar back in but must leave the callback stored, so the panel is
// switched on directly here; ShowLogin would store a new one.
TEST_F(LoadingTest, HideLoginRestoresTheBarAndKeepsTheCallback) {
    Control<Toggle>("Login/Agree")->SetIsOn(true);
    int logins = 0;
    loading->ShowLogin([&] { ++logins; });
    loading->HideLogin();
    EXPECT_FALSE(Shown("Login"));
    EXPECT_TRUE(Shown("Bar"));
    screen->FindChild("Login")->SetActive(true);  // the panel back, without a new callback
    Control<Button>("Login/Button")->Click();
    EXPECT_EQ(logins, 1);
}

// The label and the bar are separate objects, and this switch governs the label alone.
TEST_F(LoadingTest, ShowLoadingSwitchesOnlyTheProgressText) {
    loading->ShowLoading(false);
    EXPECT_FALSE(Shown("Label"));
    EXPECT_TRUE(Shown("Bar"));
    loading->ShowLoading(true);
    EXPECT_TRUE(Shown("Label"));
}

TEST_F(LoadingTest, BothLinksOfEachKindOpenTheSamePageThroughTheBridge) {
    auto fake = StartBridge();
    screen->FindChild("Login")->SetActive(true);
    screen->FindChild("Notice")->SetActive(true);
    Control<Button>("Login/Private")->Click();
    Control<Button>("Notice/Private")->Click();
    Control<Button>("Login/User")->Click();
    Control<Button>("Notice/User")->Click();
    auto calls = fake->CallsOf("openWebViewDialog");
    // Stops the test on a wrong count, since the indexes below run up to 3. Calls come in click
    // order: 0 and 1 are the privacy links, 2 and 3 the user agreement links.
    ASSERT_EQ(calls.size(), 4u);
    // With each pair equal, checking the title and address of one call per pair covers both.
    EXPECT_EQ(calls[0].args, calls[1].args);
    EXPECT_EQ(calls[2].args, calls[3].args);
    EXPECT_NE(calls[0].args, calls[2].args);
    EXPECT_EQ(calls[0].args[0], plat::java::JavaArg("隐私协议"));
    EXPECT_EQ(calls[0].args[1], plat::java::JavaArg(Game::GameDefine::Privacy()));
    EXPECT_EQ(calls[2].args[0], plat::java::JavaArg("用户协议"));
    EXPECT_EQ(calls[2].args[1], plat::java::JavaArg(Game::GameDefine::UseURL()));
}

TEST_F(LoadingTest, RetryWithoutAControllerHidesThePanelAndLogsAnError) {
    // The instance is static, so one left over from another test would send the click down the
    // controller's path; this makes the precondition explicit.
    ASSERT_EQ(Game::GameEntry::instance, nullptr);
    loading->ShowError();
    EXPECT_TRUE(Shown("NetError"));
    Control<Button>("NetError/Retry")->Click();
    EXPECT_FALSE(Shown("NetError"));
    EXPECT_TRUE(log->Contains("Retry pressed with no launch controller running"));
}

TEST_F(LoadingTest, RetryWithAControllerWithoutVersionManagerDoesNothingElse) {
    // A controller on the short path has no version manager to retry.
    GameObject* launcher = engine.CreateObject("Launcher");
    // Switched off before the component is added, so the controller is never attached to an active
    // object.
    launcher->SetActive(false);  // its launch is not under test
    auto* entry = launcher->AddComponent<Game::GameEntry>();
    // Set by hand, because Retry finds its controller through this static pointer.
    Game::GameEntry::instance = entry;
    loading->ShowError();
    Control<Button>("NetError/Retry")->Click();
    EXPECT_FALSE(Shown("NetError"));
    EXPECT_TRUE(log->Contains("RepeatCheck: no version check to repeat"));
    // The engine destroys the controller with the fixture while the static pointer lives on; left
    // set, it would dangle and break the test that expects no controller.
    Game::GameEntry::instance = nullptr;
}

}  // namespace
