#include "sdk/SdkDemo.h"

#include <variant>

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/GameObject.h"
#include "sdk/SdkMgr.h"

namespace SDK {

void SdkDemo::RegisterType() {
    plat::engine::ComponentRegistry::Register<SdkDemo>(std::string(kTypeName));
}

void SdkDemo::ApplyFields(const plat::engine::FieldMap& fields, plat::engine::GameObject* root) {
    auto button = [&](std::string_view name, plat::engine::Button*& slot) {
        const auto* v = plat::engine::FindField(fields, name);
        const auto* path = v ? std::get_if<plat::engine::ObjectPath>(v) : nullptr;
        if (!path || !root) return;
        plat::engine::GameObject* target = path->path.empty() ? root : root->FindChild(path->path);
        slot = target ? target->GetComponent<plat::engine::Button>() : nullptr;
    };
    button("btn_Init", btn_Init);
    button("btn_InitParams", btn_InitParams);
    button("btn_ShowAd", btn_ShowAd);
    button("btn_InitOther", btn_InitOther);
    button("btn_InitCountry", btn_InitCountry);
}

void SdkDemo::Start() {
    auto wire = [this](plat::engine::Button* b, void (SdkDemo::*handler)()) {
        if (b) b->AddListener([this, handler] { (this->*handler)(); });
    };
    wire(btn_Init, &SdkDemo::OnClickInit);
    wire(btn_InitParams, &SdkDemo::OnClickInitParams);
    wire(btn_ShowAd, &SdkDemo::OnClickShowAd);
    wire(btn_InitOther, &SdkDemo::OnClickOther);
    wire(btn_InitCountry, &SdkDemo::OnClickInitCountry);
}

void SdkDemo::OnClickInit() {
    SdkMgr::Instance().Init();
}
void SdkDemo::OnClickInitParams() {}
void SdkDemo::OnClickShowAd() {
    SdkMgr::Instance().ShowRewardVideoAd(false, "");
}
void SdkDemo::OnClickOther() {
    SdkMgr::Instance().InitOtherSDK();
}
void SdkDemo::OnClickInitCountry() {
    SdkMgr::Instance().InitIpCountry();
}

}  // namespace SDK
