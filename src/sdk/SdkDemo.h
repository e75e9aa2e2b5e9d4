// A hand-test panel for the native bridge: five buttons, each wired on the
// first frame to one bridge operation. Only a test scene uses it.
#pragma once
#include <string_view>

#include "platform/engine/Component.h"
#include "platform/engine/Ui.h"

namespace SDK {

class SdkDemo : public plat::engine::Component {
public:
    static constexpr std::string_view kTypeName = "SdkDemo";

    // Set by the scene (fields of the same names, object paths to buttons).
    plat::engine::Button* btn_Init = nullptr;
    plat::engine::Button* btn_InitParams = nullptr;
    plat::engine::Button* btn_ShowAd = nullptr;
    plat::engine::Button* btn_InitOther = nullptr;
    plat::engine::Button* btn_InitCountry = nullptr;

    static void RegisterType();

    void ApplyFields(const plat::engine::FieldMap& fields, plat::engine::GameObject* root) override;
    // Registers one click handler per button, in field order.
    void Start() override;

private:
    void OnClickInit();
    void OnClickInitParams();
    void OnClickShowAd();
    void OnClickOther();
    void OnClickInitCountry();
};

}  // namespace SDK
