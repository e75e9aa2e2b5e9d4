#include "sdk/SdkMono.h"

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/json/Record.h"
#include "sdk/SdkMgr.h"

namespace SDK {

using plat::engine::Log;

namespace {
// A callback may store its successor in the same field through the bridge
// (the next ad on "onVideoClose"); it runs from a copy so that replacing the
// field does not destroy it while it runs.
template <typename F>
void Run(const F& callback) {
    if (!callback) return;
    F running = callback;
    running();
}
template <typename F>
void Run(const F& callback, const std::string& payload) {
    if (!callback) return;
    F running = callback;
    running(payload);
}
}  // namespace

SdkMono::SdkMono() {
    auto expose = [this](const char* name, void (SdkMono::*method)(const std::string&)) {
        ExposeMessage(name,
                      [this, method](const std::string& payload) { (this->*method)(payload); });
    };
    expose("initIpEnd", &SdkMono::initIpEnd);
    expose("onVideoOpensuccess", &SdkMono::onVideoOpensuccess);
    expose("onVideoFinish", &SdkMono::onVideoFinish);
    expose("onVideoClose", &SdkMono::onVideoClose);
    expose("onVideoError", &SdkMono::onVideoError);
    expose("onGetAdInfo", &SdkMono::onGetAdInfo);
    expose("onGetConfig", &SdkMono::onGetConfig);
    expose("onAgreeAndEnter", &SdkMono::onAgreeAndEnter);
    expose("onAgreeAlready", &SdkMono::onAgreeAlready);
    expose("onRefuseAndExist", &SdkMono::onRefuseAndExist);
    expose("onClickPrivacy", &SdkMono::onClickPrivacy);
    expose("onClickUserRule", &SdkMono::onClickUserRule);
    expose("onGetWechatCode", &SdkMono::onGetWechatCode);
    expose("onGetHSToken", &SdkMono::onGetHSToken);
    expose("onYSDKLoginSuccess", &SdkMono::onYSDKLoginSuccess);
    expose("getSMId", &SdkMono::getSMId);
    expose("onSplashAdFinish", &SdkMono::onSplashAdFinish);
}

void SdkMono::RegisterType() {
    plat::engine::ComponentRegistry::Register<SdkMono>(std::string(kTypeName));
}

void SdkMono::Awake() {
    gameObject()->DontDestroyOnLoad();
    gameObject()->SetName(std::string(androidListenName));
}

std::string SdkMono::ToString() const {
    return (gameObject() ? gameObject()->name() : std::string()) + " (" + std::string(kTypeName) +
           ")";
}

void SdkMono::initIpEnd(const std::string& payload) {
    // Neither verdict can be read from a payload that is no object or whose
    // flag is no JSON boolean ("true", 1, null): the IP check stays undecided
    // and the other SDKs are not started on a guess. Only an absent flag
    // means "not forbidden".
    std::optional<plat::json::Value> tree;
    try {
        tree = plat::json::Value::Parse(payload);
    } catch (const plat::json::ParseError&) {
    }
    if (!tree || !tree->IsObject()) {
        Log::Error("initIpEnd: payload is not a JSON object, ignored: " + payload);
        return;
    }
    for (const auto& member : tree->AsObject()) {
        if (member.key == "is_forbid" && !member.value.IsBool()) {
            Log::Error("initIpEnd: is_forbid is not a JSON boolean, ignored: " + payload);
            return;
        }
    }
    auto ip = plat::json::FromValue<IpData>(*tree);
    if (ip.is_forbid) {
        Run(OnIpForbid);
        return;
    }
    Run(OnIpSucess);
    Log::Info("initIpEnd:" + payload);
    SdkMgr::Instance().InitOtherSDK();
}

void SdkMono::onVideoOpensuccess(const std::string& payload) {
    Log::Info("onVideoOpensuccess: " + payload);
    Run(OnVideoOpensuccess, payload);
}

void SdkMono::onVideoFinish(const std::string& payload) {
    Log::Info("onVideoFinish: " + payload);
    Run(OnVideoFinish, payload);
}

void SdkMono::onVideoClose(const std::string& payload) {
    Log::Info("onVideoClose:" + payload);
    Run(OnVideoClose, payload);
}

void SdkMono::onVideoError(const std::string& payload) {
    Log::Info("onVideoError:" + payload);
    Run(OnVideoError, payload);
}

void SdkMono::onGetAdInfo(const std::string& payload) {
    Log::Error("onGetAdInfo\xEF\xBC\x9A" + payload);  // full-width colon U+FF1A
    Run(OnGetAdInfo, payload);
}

void SdkMono::onGetConfig(const std::string& payload) {
    Log::Info("onGetConfig " + payload);
    Run(OnGetConfigCall, payload);
}

void SdkMono::onAgreeAndEnter(const std::string&) {
    Run(OnAgreeAndEnter);
}
void SdkMono::onAgreeAlready(const std::string&) {
    Run(OnAgreeAlready);
}
void SdkMono::onRefuseAndExist(const std::string&) {
    Run(OnRefuseAndExist);
}
void SdkMono::onClickPrivacy(const std::string&) {
    Run(OnClickPrivacy);
}
void SdkMono::onClickUserRule(const std::string&) {
    Run(OnClickUserRule);
}

void SdkMono::onGetWechatCode(const std::string& payload) {
    // The login code is a credential: the line never carries it.
    Log::Info("WeChatCocde 回调获取的值 =");
    Run(OnGetWechatCode, payload);
}

void SdkMono::onGetHSToken(const std::string&) {
    // A credential too; nothing consumes it here.
    Log::Info("HSToken 回调获取的值 =");
}

void SdkMono::onYSDKLoginSuccess(const std::string&) {
    Run(OnYSDKLogin);
}
void SdkMono::getSMId(const std::string& payload) {
    Run(OnGetSMId, payload);
}
void SdkMono::onSplashAdFinish(const std::string&) {
    Run(OnSplashAdFinish);
}

}  // namespace SDK
