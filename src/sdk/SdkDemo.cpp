/*
 * Connects a test panel to the native bridge in two steps: ApplyFields turns the scene's object
 * paths into button references, and Start then hangs a click handler on each button that was
 * linked. The handlers go through the SdkMgr singleton, so the Init button has to be clicked
 * before the ad, other-SDK and country buttons; until the Java object exists those throw
 * std::logic_error.
 */
#include "sdk/SdkDemo.h"

#include <variant>

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "sdk/SdkMgr.h"

namespace SDK {

void SdkDemo::RegisterType() {
    plat::engine::ComponentRegistry::Register<SdkDemo>(std::string(kTypeName));
}

void SdkDemo::ApplyFields(const plat::engine::FieldMap& fields, plat::engine::GameObject* root) {
    auto button = [&](std::string_view name, plat::engine::ComponentRef<plat::engine::Button>& slot) {
        const auto* v = plat::engine::FindField(fields, name);
        const auto* path = v ? std::get_if<plat::engine::ObjectPath>(v) : nullptr;
        // A field that is missing or holds something other than an object path leaves the slot
        // untouched.
        if (!path || !root) return;
        // An empty path means the button sits on the root object itself.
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
    // Copied into each handler in place of a bare this, so a late click can find out that the
    // panel is gone.
    const plat::engine::ComponentRef<SdkDemo> self(this);
    auto wire = [&](const char* field, const plat::engine::ComponentRef<plat::engine::Button>& ref,
                    void (SdkDemo::*handler)()) {
        // WasSet tells a button that was never linked, which is skipped silently, from one that
        // was linked and has since died, which is logged below.
        if (!ref.WasSet()) return;  // not linked in the scene
        plat::engine::Button* b = ref.Get();
        if (!b) {
            plat::engine::Log::Error(std::string("SdkDemo: its button ") + field +
                                     " was destroyed before the panel's first frame; it is not "
                                     "wired");
            return;
        }
        b->AddListener([self, field, handler] {
            SdkDemo* panel = self.Get();
            if (!panel) {
                plat::engine::Log::Error(std::string("SdkDemo: ") + field +
                                         " clicked after its panel was destroyed; nothing is "
                                         "called");
                return;
            }
            (panel->*handler)();
        });
    };
    wire("btn_Init", btn_Init, &SdkDemo::OnClickInit);
    wire("btn_InitParams", btn_InitParams, &SdkDemo::OnClickInitParams);
    wire("btn_ShowAd", btn_ShowAd, &SdkDemo::OnClickShowAd);
    wire("btn_InitOther", btn_InitOther, &SdkDemo::OnClickOther);
    wire("btn_InitCountry", btn_InitCountry, &SdkDemo::OnClickInitCountry);
}

void SdkDemo::OnClickInit() {
    SdkMgr::Instance().Init();
}
void SdkDemo::OnClickInitParams() {}
void SdkDemo::OnClickShowAd() {
    // False asks for the kind that is not the interstitial; the text argument is ignored.
    SdkMgr::Instance().ShowRewardVideoAd(false, "");
}
void SdkDemo::OnClickOther() {
    SdkMgr::Instance().InitOtherSDK();
}
void SdkDemo::OnClickInitCountry() {
    SdkMgr::Instance().InitIpCountry();
}

}  // namespace SDK
