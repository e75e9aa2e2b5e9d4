// The hand-test panel: a scene with five buttons wired to bridge calls.
#include <gtest/gtest.h>

#include "SdkFixture.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/ObjectTemplate.h"
#include "platform/engine/Ui.h"
#include "sdk/SdkDemo.h"

namespace {

using plat::engine::Button;
using plat::engine::ObjectPath;
using plat::engine::ObjectTemplate;

// Puts a panel with its buttons on top of the engine and scripted Java side that the base fixture
// has already started. Tests find the buttons by child name and look at two outcomes: the calls
// the fake recorded and the errors in the log.
class SdkDemoTest : public sdktest::SdkFixture {
protected:
    void SetUp() override {
        // The template names its components by text, so both registrations come before Build
        // instantiates it.
        plat::engine::RegisterUiComponents();
        SDK::SdkDemo::RegisterType();
        Build(true);
        engine->Tick(0.02);  // first frame: the panel wires its buttons
    }

    // Each button is a child object, and the SdkDemo component gets a field of the same name
    // holding the path to it. An inactive panel does not have its first frame until it is shown.
    // The new panel replaces root, so a test that builds again destroys the old one first.
    void Build(bool active) {
        ObjectTemplate panel{"Panel", active, {}, {}};
        plat::engine::FieldMap fields;
        for (const char* b :
             {"btn_Init", "btn_InitParams", "btn_ShowAd", "btn_InitOther", "btn_InitCountry"}) {
            panel.children.push_back(ObjectTemplate{b, true, {{"Button", {}}}, {}});
            fields.emplace_back(b, ObjectPath{b});
        }
        panel.components.push_back({"SdkDemo", fields});
        root = engine->Instantiate(panel);
    }

    // The child is used without a null check, so the name must be one that Build created.
    Button* ButtonOf(const char* name) { return root->FindChild(name)->GetComponent<Button>(); }
    void Click(const char* name) { ButtonOf(name)->Click(); }
    // Keeps only error entries, so information lines do not disturb an exact comparison.
    std::vector<std::string> Errors() {
        std::vector<std::string> out;
        for (auto& e : log->Entries())
            if (e.level == plat::engine::LogLevel::Error) out.push_back(e.message);
        return out;
    }

    plat::engine::GameObject* root = nullptr;
};

// Init has to be clicked first, as the other bridge calls need it. The calls are not cleared
// afterwards, so the exact list also demands that Init itself sends no method; creating the helper
// is recorded separately.
TEST_F(SdkDemoTest, ButtonsReachTheBridge) {
    Click("btn_Init");
    EXPECT_EQ(fake->createdClasses(), std::vector<std::string>{"com.android.UnityInteractHelper"});
    Click("btn_ShowAd");
    Click("btn_InitOther");
    Click("btn_InitCountry");
    EXPECT_EQ(fake->Methods(),
              (std::vector<std::string>{"showRewardVideoAd", "initOtherSDK", "initIpCountry"}));
    EXPECT_EQ(fake->calls()[0].args.at(0).text(), R"({"is_force":false})");
    EXPECT_FALSE(mono->OnVideoFinish) << "the panel's ad stores no callback";
}

TEST_F(SdkDemoTest, InitParamsButtonDoesNothing) {
    Click("btn_Init");
    // Calls and log are emptied after Init so that whatever is found below comes from the
    // InitParams click.
    fake->ClearCalls();
    log->Clear();
    Click("btn_InitParams");
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(log->Messages().empty());
}

TEST_F(SdkDemoTest, OtherButtonBeforeInitFailsAtTheClick) {
    // A Java call before Init is an error; the button reports it and nothing is sent.
    Click("btn_InitOther");
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_TRUE(log->ContainsSubstring("before Init"));
}

TEST_F(SdkDemoTest, ClickAfterThePanelWasDestroyedCallsNothingAndSaysSo) {
    // With the bridge initialised, a call that got through would be recorded, so the empty list
    // below means the click was stopped.
    Click("btn_Init");
    fake->ClearCalls();
    // A script removes only the panel; its buttons stay clickable.
    engine->Destroy(root->GetComponent<SDK::SdkDemo>());
    engine->Tick(0.02);
    log->Clear();
    Click("btn_InitOther");
    EXPECT_TRUE(fake->calls().empty());
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "SdkDemo: btn_InitOther clicked after its panel was destroyed; nothing "
                            "is called"});
}

TEST_F(SdkDemoTest, ButtonDestroyedBeforeTheFirstFrameIsLeftOutAndTheOthersWork) {
    // SetUp has already built and wired a panel; it goes first, so that the one under test can
    // lose a button before its first frame.
    engine->Destroy(root);
    engine->Tick(0.02);
    Build(false);  // not started until it is shown
    // Destroys only the Button component; the child object stays under the panel.
    engine->Destroy(ButtonOf("btn_ShowAd"));
    engine->Tick(0.02);  // the button is gone
    log->Clear();
    // Showing the panel is what lets the next tick be its first frame, so the button must be gone
    // before this.
    root->SetActive(true);
    engine->Tick(0.02);  // the panel's first frame
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "SdkDemo: its button btn_ShowAd was destroyed before the panel's "
                            "first frame; it is not wired"});
    Click("btn_Init");
    fake->ClearCalls();
    Click("btn_InitOther");
    EXPECT_EQ(fake->Methods(), std::vector<std::string>{"initOtherSDK"});
}

}  // namespace
