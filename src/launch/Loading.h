// The loading screen: progress bar and text, the login panel with its
// agreement checkbox and page links, and the network-error panel.
//
// It holds no launch logic: the launch controller, the version check and the
// download drive it through the public operations; the hot-update code uses the
// login part and ShowLoading. Its controls are engine UI components on objects
// of the screen, linked through template fields (each an ObjectPath below the
// template root, resolved in ApplyFields) or, for a screen built in C++, by
// SetControls. Buttons are wired on the first frame. Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/engine/Component.h"
#include "platform/engine/Ui.h"
#include "platform/http/ByteProgress.h"

namespace Game {

class Loading : public plat::engine::Component {
public:
    // The screen's controls; a missing one (nullptr) is left alone.
    struct Controls {
        plat::engine::TextLabel* lbl_Loading = nullptr;   // progress text (rich text)
        plat::engine::Slider* slider_Progress = nullptr;  // progress bar
        plat::engine::GameObject* wechatLogin = nullptr;  // login panel
        plat::engine::Button* btn_Login = nullptr;
        plat::engine::Toggle* togAgree = nullptr;     // consent to both pages, needed to log in
        plat::engine::Button* btn_Private = nullptr;  // privacy-policy link
        plat::engine::Button* btn_User = nullptr;     // user-agreement link
        plat::engine::Button* btn_PrivateNotice = nullptr;  // the same links on the notice panel
        plat::engine::Button* btn_UserNotice = nullptr;
        plat::engine::GameObject* wechatNotice = nullptr;  // shown on login without agreement
        plat::engine::Button* btn_Agree = nullptr;
        plat::engine::Button* btn_NoAgree = nullptr;
        plat::engine::GameObject* netError = nullptr;  // network-error panel
        plat::engine::Button* btn_Retry = nullptr;
        // Bytes, speed and time left of the update download, beside the bar (optional).
        plat::engine::TextLabel* lbl_Bytes = nullptr;
    };

    static constexpr const char* kTypeName = "Loading";
    // Registers this type under "Loading" for templates and scenes.
    static void RegisterType();

    // Progress text "Game is loading, please wait...(<color=#FFFD36>{0}%</color>)"
    // with value * 100 in the float's default text form, and the bar at value.
    void SetLoading(float value);
    // Keeps the callback (replacing an earlier one), shows the login panel and
    // hides the progress bar's object.
    void ShowLogin(std::function<void()> wxLoginEvent);
    // Hides the login panel and shows the progress bar's object; the stored
    // login callback stays.
    void HideLogin();
    // Shows the network-error panel; only its retry button hides it.
    void ShowError();
    // Shows or hides the progress text's object.
    void ShowLoading(bool state);

    // Byte progress of the update download, beside the bar: `now` in seconds on any
    // clock that never goes back, body bytes done and bytes known so far. The progress
    // text stays as SetLoading writes it; lbl_Bytes (when linked) gets DownloadBytesText.
    void SetDownloadBytes(double now, int64_t done, int64_t known);
    // "1.5 MiB of 40.0 MiB, 5.2 MiB/s, 8 s left"; empty until a length is known.
    std::string DownloadBytesText() const;
    const std::optional<plat::http::ByteProgress>& downloadBytes() const { return bytes_; }

    // Called with every value SetLoading shows (a presenter of the screen, a
    // recorder in tests); empty: none.
    void SetProgressListener(std::function<void(float)> listener) {
        progressListener_ = std::move(listener);
    }

    // Links the controls (a screen built in C++); call before the first frame.
    void SetControls(const Controls& controls) { controls_ = controls; }
    const Controls& controls() const { return controls_; }

    // Fields named after the controls, each an ObjectPath below `root`.
    void ApplyFields(const plat::engine::FieldMap& fields, plat::engine::GameObject* root) override;
    // Wires one handler to each button.
    void Start() override;

private:
    void OnClickWechatLogin();
    void OpenUser();
    void OpenPrivacy();
    void OnClickAgree();
    void OnClickNoAgree();
    void OnClickRetry();

    Controls controls_;
    std::function<void()> _wxLoginEvent;
    std::function<void(float)> progressListener_;
    std::optional<plat::http::ByteProgress> bytes_;
};

}  // namespace Game
