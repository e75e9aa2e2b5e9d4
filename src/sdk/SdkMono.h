// The receiving end of the native bridge: the component on the scene object
// "QelUnityManager" to which the Java side sends its named messages.
//
// Each message is a method of this component with the message's name; it writes
// its log line (straight to the engine log) and invokes the callback stored in
// the matching public field. Messages arrive on the main thread between frames
// (Engine::PostMessage); a callback stays after it ran, so a repeated message
// invokes it again; an empty field makes the message a no-op besides its log.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/engine/Component.h"
#include "platform/json/Record.h"

namespace SDK {

class SdkMono : public plat::engine::Component {
public:
    static constexpr std::string_view androidListenName = "QelUnityManager";
    static constexpr std::string_view iosListenName = "IOSInteraction";
    static constexpr std::string_view kTypeName = "SdkMono";

    using Action = std::function<void()>;
    using TextAction = std::function<void(const std::string&)>;

    // The JSON payload of "initIpEnd".
    struct IpData {
        std::optional<std::string> region;
        bool is_forbid = false;
    };

    // Callback fields, in the order the Java side's messages list them.
    TextAction OnVideoFinish;
    TextAction OnVideoError;
    TextAction OnVideoClose;
    TextAction OnVideoOpensuccess;
    TextAction OnGetAdInfo;
    Action OnIpSucess;
    Action OnIpForbid;
    TextAction OnGetConfigCall;
    TextAction onOrderCall;  // no message invokes it; kept for the hot-update code
    Action OnAgreeAndEnter;
    Action OnAgreeAlready;
    Action OnRefuseAndExist;
    Action OnClickPrivacy;
    Action OnClickUserRule;
    TextAction OnGetWechatCode;
    Action OnYSDKLogin;
    TextAction OnGetSMId;
    Action OnSplashAdFinish;

    SdkMono();

    // Registers the type under "SdkMono" so scenes and templates can name it.
    static void RegisterType();

    // Keeps the object across scene loads, then names it "QelUnityManager",
    // so the bridge and the Java side find it.
    void Awake() override;

    // Called by SdkMgr::Init; nothing to do.
    void Init() {}

    // "QelUnityManager (SdkMono)": the object name and the component type.
    std::string ToString() const;

    // ---- messages ----
    void initIpEnd(const std::string& payload);
    void onVideoOpensuccess(const std::string& payload);
    void onVideoFinish(const std::string& payload);
    void onVideoClose(const std::string& payload);
    void onVideoError(const std::string& payload);
    void onGetAdInfo(const std::string& payload);
    void onGetConfig(const std::string& payload);
    void onAgreeAndEnter(const std::string& payload);
    void onAgreeAlready(const std::string& payload);
    void onRefuseAndExist(const std::string& payload);
    void onClickPrivacy(const std::string& payload);
    void onClickUserRule(const std::string& payload);
    void onGetWechatCode(const std::string& payload);
    void onGetHSToken(const std::string& payload);
    void onYSDKLoginSuccess(const std::string& payload);
    void getSMId(const std::string& payload);
    void onSplashAdFinish(const std::string& payload);
};
SHELL_JSON_RECORD(SdkMono::IpData, region, is_forbid)

}  // namespace SDK
