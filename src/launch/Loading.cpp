/*
 * Drives the launch screen: progress bar, download byte text, login panel, agreement notice and
 * network-error panel. ApplyFields resolves the scene's object paths into controls_, and Start
 * then attaches the button handlers to whatever was linked, so linking has to come first. The
 * launch controller pushes progress and errors in; button clicks go out to the SDK dialogs, to the
 * stored login action or back to the controller's RepeatCheck. Controls that were not linked stay
 * null and are skipped wherever they are used.
 */
#include "launch/Loading.h"

#include <string>
#include <variant>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "launch/GameEntry.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/TextFormat.h"
#include "sdk/SdkMgr.h"

namespace Game {

namespace {

using plat::engine::FieldMap;
using plat::engine::GameObject;

// An empty path means the root itself, anything else is looked up below it. A missing field, a
// missing root and a value that is no ObjectPath all give null.
GameObject* ResolveObject(const FieldMap& fields, std::string_view name, GameObject* root) {
    const plat::engine::FieldValue* v = plat::engine::FindField(fields, name);
    if (!v || !root) return nullptr;
    const auto* path = std::get_if<plat::engine::ObjectPath>(v);
    if (!path) return nullptr;
    return path->path.empty() ? root : root->FindChild(path->path);
}

template <typename T>
void Link(T*& slot, const FieldMap& fields, std::string_view name, GameObject* root) {
    // A field absent from the map leaves the slot as it was. A field that is present but cannot be
    // resolved is logged and sets the slot to null.
    if (!plat::engine::FindField(fields, name)) return;
    GameObject* object = ResolveObject(fields, name, root);
    T* found = object ? object->GetComponent<T>() : nullptr;
    if (!found)
        Debug::LogError("Loading: field " + std::string(name) + " names no " +
                        (object ? "matching control" : "object"));
    slot = found;
}

void LinkObject(GameObject*& slot, const FieldMap& fields, std::string_view name,
                GameObject* root) {
    if (!plat::engine::FindField(fields, name)) return;
    slot = ResolveObject(fields, name, root);
    if (!slot) Debug::LogError("Loading: field " + std::string(name) + " names no object");
}

// Switches the object that carries the control, not just the component; a null control is ignored.
void SetObjectActive(plat::engine::Component* c, bool active) {
    if (c && c->gameObject()) c->gameObject()->SetActive(active);
}

void SetObjectActive(GameObject* o, bool active) {
    if (o) o->SetActive(active);
}

}  // namespace

void Loading::RegisterType() {
    plat::engine::ComponentRegistry::Register<Loading>(kTypeName);
}

void Loading::ApplyFields(const FieldMap& fields, GameObject* root) {
    Controls& c = controls_;
    Link(c.lbl_Loading, fields, "lbl_Loading", root);
    Link(c.slider_Progress, fields, "slider_Progress", root);
    LinkObject(c.wechatLogin, fields, "wechatLogin", root);
    Link(c.btn_Login, fields, "btn_Login", root);
    Link(c.togAgree, fields, "togAgree", root);
    Link(c.btn_Private, fields, "btn_Private", root);
    Link(c.btn_User, fields, "btn_User", root);
    Link(c.btn_PrivateNotice, fields, "btn_PrivateNotice", root);
    Link(c.btn_UserNotice, fields, "btn_UserNotice", root);
    LinkObject(c.wechatNotice, fields, "wechatNotice", root);
    Link(c.btn_Agree, fields, "btn_Agree", root);
    Link(c.btn_NoAgree, fields, "btn_NoAgree", root);
    LinkObject(c.netError, fields, "netError", root);
    Link(c.btn_Retry, fields, "btn_Retry", root);
    Link(c.lbl_Bytes, fields, "lbl_Bytes", root);
}

void Loading::Start() {
    // A script may destroy this component and leave its buttons: a click then finds
    // it gone (one error line) instead of reaching a freed object.
    const plat::engine::ComponentRef<Loading> self(this);
    // Each listener holds its own copy of the reference, so it stays usable after Start returns.
    // Buttons are read from controls_ here once; one linked later would get no handler.
    auto wire = [&self](plat::engine::Button* button, void (Loading::*handler)()) {
        if (!button) return;
        button->AddListener([self, handler] {
            Loading* screen = self.Get();
            if (!screen) {
                Debug::LogError("Loading: the loading screen is gone; its button does nothing");
                return;
            }
            (screen->*handler)();
        });
    };
    Controls& c = controls_;
    wire(c.btn_Login, &Loading::OnClickWechatLogin);
    wire(c.btn_Private, &Loading::OpenPrivacy);
    wire(c.btn_User, &Loading::OpenUser);
    wire(c.btn_PrivateNotice, &Loading::OpenPrivacy);
    wire(c.btn_UserNotice, &Loading::OpenUser);
    wire(c.btn_Agree, &Loading::OnClickAgree);
    wire(c.btn_NoAgree, &Loading::OnClickNoAgree);
    wire(c.btn_Retry, &Loading::OnClickRetry);
}

// Takes a fraction: 0.1 puts 10% in the label, while the slider receives 0.1 itself. The value is
// not clamped here, and the listener is told even when neither control is linked.
void Loading::SetLoading(float value) {
    float percent = value * 100.0f;
    if (controls_.lbl_Loading)
        controls_.lbl_Loading->SetText(
            plat::engine::FormatText("Game is loading, please wait...(<color=#FFFD36>{0}%</color>)",
                                     {plat::engine::FormatFloat(percent)}));
    if (controls_.slider_Progress) controls_.slider_Progress->SetValue(value);
    if (progressListener_) progressListener_(value);
}

void Loading::SetDownloadBytes(double now, int64_t done, int64_t known) {
    // The tracker is created by the first sample, so without a download it stays empty and
    // DownloadBytesText returns an empty string.
    if (!bytes_) bytes_.emplace();
    bytes_->Sample(now, done, known);
    if (controls_.lbl_Bytes) controls_.lbl_Bytes->SetText(DownloadBytesText());
}

std::string Loading::DownloadBytesText() const {
    // Before any answer announced a length there is nothing worth showing ("0 B of 0 B").
    if (!bytes_ || bytes_->known() <= 0) return {};
    return bytes_->Describe();
}

void Loading::ShowLogin(std::function<void()> wxLoginEvent) {
    // Replaces any earlier action; an empty one makes the login click do nothing once the
    // agreement is ticked.
    _wxLoginEvent = std::move(wxLoginEvent);
    SetObjectActive(controls_.wechatLogin, true);
    SetObjectActive(controls_.slider_Progress, false);
}

void Loading::HideLogin() {
    SetObjectActive(controls_.wechatLogin, false);
    SetObjectActive(controls_.slider_Progress, true);
}

void Loading::ShowError() {
    SetObjectActive(controls_.netError, true);
}

void Loading::ShowLoading(bool state) {
    SetObjectActive(controls_.lbl_Loading, state);
}

void Loading::OnClickWechatLogin() {
    Debug::Log("OnClickWechatLogin");
    // A missing toggle counts as not agreed, so login cannot go ahead without a ticked agreement;
    // the notice is shown instead.
    if (!controls_.togAgree || !controls_.togAgree->isOn()) {
        SetObjectActive(controls_.wechatNotice, true);
        return;
    }
    if (!_wxLoginEvent) return;
    // The action may show the login again with its successor: run it from a copy
    // so that replacing the stored one does not destroy it while it runs.
    auto login = _wxLoginEvent;
    login();
}

void Loading::OpenUser() {
    SDK::SdkMgr::Instance().OpenUserDialog("用户协议", GameDefine::UseURL());
}

void Loading::OpenPrivacy() {
    SDK::SdkMgr::Instance().OpenPrivacyDialog("隐私协议", GameDefine::Privacy());
}

void Loading::OnClickAgree() {
    SetObjectActive(controls_.wechatNotice, false);
    // Only ticks the toggle. The login action does not run from here; the player has to press the
    // login button again.
    if (controls_.togAgree) controls_.togAgree->SetIsOn(true);
}

void Loading::OnClickNoAgree() {
    SetObjectActive(controls_.wechatNotice, false);
}

void Loading::OnClickRetry() {
    // Hidden before the retry starts, so that an error raised while RepeatCheck runs can show the
    // panel again without being covered up by this call.
    SetObjectActive(controls_.netError, false);
    // After LoadingEnd no controller runs; there is nothing to retry then.
    if (!GameEntry::instance) {
        Debug::LogError("Retry pressed with no launch controller running");
        return;
    }
    GameEntry::instance->RepeatCheck();
}

}  // namespace Game
