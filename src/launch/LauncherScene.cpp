/*
 * Builds the launch scene as templates in code and registers it with the engine. Small helpers
 * make single controls and hidden panels; LoadingScreenTemplate puts them under one Canvas and
 * links its Loading component to them by path, and LauncherTemplate places that screen under the
 * object that holds GameEntry. RegisterLauncherScene has to run before the scene is loaded, and
 * FindLauncherObjects fetches the two components afterwards.
 */
#include "launch/LauncherScene.h"

#include <string>
#include <utility>

#include "launch/GameEntry.h"
#include "launch/Loading.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Ui.h"
#include "sdk/SdkMono.h"

namespace Game {

namespace {

using plat::engine::ComponentTemplate;
using plat::engine::FieldMap;
using plat::engine::ObjectPath;
using plat::engine::ObjectTemplate;

ObjectTemplate Control(std::string name, std::string type, FieldMap fields = {}) {
    ObjectTemplate t;
    t.name = std::move(name);
    t.components.push_back(ComponentTemplate{std::move(type), std::move(fields)});
    return t;
}

ObjectTemplate Panel(std::string name, std::vector<ObjectTemplate> children) {
    ObjectTemplate t;
    t.name = std::move(name);
    t.active = false;  // shown by the loading screen when needed
    t.children = std::move(children);
    return t;
}

}  // namespace

ObjectTemplate ReceiverTemplate() {
    return Control("SdkListen", std::string(SDK::SdkMono::kTypeName));
}

ObjectTemplate LoadingScreenTemplate(const std::string& below) {
    ObjectTemplate canvas;
    canvas.name = "Canvas";
    canvas.children = {
        Control("lbl_Loading", "TextLabel", {{"text", std::string()}, {"richText", true}}),
        Control("slider_Progress", "Slider", {{"value", 0.0}}),
        Panel("wechatLogin",
              {Control("btn_Login", "Button"), Control("togAgree", "Toggle", {{"isOn", false}}),
               Control("btn_Private", "Button"), Control("btn_User", "Button")}),
        Panel("wechatNotice",
              {Control("btn_PrivateNotice", "Button"), Control("btn_UserNotice", "Button"),
               Control("btn_Agree", "Button"), Control("btn_NoAgree", "Button")}),
        Panel("netError", {Control("btn_Retry", "Button")}),
    };
    // Each control field of the loading screen names its object below the root.
    FieldMap loadingFields;
    // Paths count from the root of what is instantiated, hence the prefix: with below "Canvas/",
    // the link for btn_Login stores "Canvas/wechatLogin/btn_Login". A renamed or moved control
    // needs its link changed too, as the path is the only tie between them.
    auto link = [&](const char* field, std::string path) {
        loadingFields.emplace_back(field, ObjectPath{below + path});
    };
    // lbl_Bytes gets no link here, so a screen made from this template shows no byte counts;
    // Loading leaves an unlinked control alone.
    link("lbl_Loading", "lbl_Loading");
    link("slider_Progress", "slider_Progress");
    link("wechatLogin", "wechatLogin");
    link("btn_Login", "wechatLogin/btn_Login");
    link("togAgree", "wechatLogin/togAgree");
    link("btn_Private", "wechatLogin/btn_Private");
    link("btn_User", "wechatLogin/btn_User");
    link("btn_PrivateNotice", "wechatNotice/btn_PrivateNotice");
    link("btn_UserNotice", "wechatNotice/btn_UserNotice");
    link("wechatNotice", "wechatNotice");
    link("btn_Agree", "wechatNotice/btn_Agree");
    link("btn_NoAgree", "wechatNotice/btn_NoAgree");
    link("netError", "netError");
    link("btn_Retry", "netError/btn_Retry");
    canvas.components.push_back(ComponentTemplate{Loading::kTypeName, loadingFields});
    return canvas;
}

ObjectTemplate LauncherTemplate() {
    ObjectTemplate launcher;
    launcher.name = "Launcher";
    launcher.components.push_back(
        ComponentTemplate{GameEntry::kTypeName, {{"_Loading", ObjectPath{"Canvas"}}}});
    // The prefix has to match the child's name, because the screen's links are resolved from the
    // Launcher object, not from Canvas.
    launcher.children.push_back(LoadingScreenTemplate("Canvas/"));
    return launcher;
}

void RegisterLauncherScene(plat::engine::Engine& engine) {
    // Templates name components by type string, so the types have to be registered before the
    // scene callback instantiates them.
    plat::engine::RegisterUiComponents();
    SDK::SdkMono::RegisterType();
    Loading::RegisterType();
    GameEntry::RegisterType();
    engine.RegisterScene(kLauncherSceneName, [](plat::engine::Engine& e) {
        // The receiver first: the launch controller looks it up on its first frame.
        e.Instantiate(ReceiverTemplate());
        e.Instantiate(LauncherTemplate());
    });
}

// A launcher without a Canvas still yields its entry with loading left null; without a launcher
// both stay null.
LauncherObjects FindLauncherObjects(plat::engine::Engine& engine) {
    LauncherObjects found;
    if (auto* launcher = engine.Find("Launcher")) {
        found.entry = launcher->GetComponent<GameEntry>();
        if (auto* canvas = launcher->FindChild("Canvas"))
            found.loading = canvas->GetComponent<Loading>();
    }
    return found;
}

}  // namespace Game
