// A hand-test panel for the native bridge: five buttons, each wired on the
// first frame to one bridge operation. Only a test scene uses it.
//
// The buttons and the panel can each be destroyed apart from the other (by a
// script, or with their objects): the panel holds its buttons by ComponentRef
// and every click handler holds the panel the same way. A button gone before
// the first frame is not wired (one error line); a click that reaches a panel
// already gone logs one error line and calls nothing.
#pragma once
#include <string_view>

#include "platform/engine/Component.h"
#include "platform/engine/Ui.h"

namespace SDK {

class SdkDemo : public plat::engine::Component {
public:
    static constexpr std::string_view kTypeName = "SdkDemo";

    // Set by the scene (fields of the same names, object paths to buttons).
    plat::engine::ComponentRef<plat::engine::Button> btn_Init;
    plat::engine::ComponentRef<plat::engine::Button> btn_InitParams;
    plat::engine::ComponentRef<plat::engine::Button> btn_ShowAd;
    plat::engine::ComponentRef<plat::engine::Button> btn_InitOther;
    plat::engine::ComponentRef<plat::engine::Button> btn_InitCountry;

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
