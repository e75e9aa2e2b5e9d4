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

class SdkDemoTest : public sdktest::SdkFixture {
protected:
    void SetUp() override {
        plat::engine::RegisterUiComponents();
        SDK::SdkDemo::RegisterType();
        ObjectTemplate panel{"Panel", true, {}, {}};
        plat::engine::FieldMap fields;
        for (const char* b :
             {"btn_Init", "btn_InitParams", "btn_ShowAd", "btn_InitOther", "btn_InitCountry"}) {
            panel.children.push_back(ObjectTemplate{b, true, {{"Button", {}}}, {}});
            fields.emplace_back(b, ObjectPath{b});
        }
        panel.components.push_back({"SdkDemo", fields});
        root = engine->Instantiate(panel);
        engine->Tick(0.02);  // first frame: the panel wires its buttons
    }

    void Click(const char* name) { root->FindChild(name)->GetComponent<Button>()->Click(); }

    plat::engine::GameObject* root = nullptr;
};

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

}  // namespace
