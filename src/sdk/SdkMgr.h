// The one way from the game to the app's Java side: every operation is one
// synchronous call of a static method of "com.android.UnityInteractHelper"
// (through the object that Init creates), and whatever the Java side produces
// later comes back as a message to the receiver SdkMono, whose callback fields
// the operations below fill first.
//
// Threads: main thread only (no locks). Errors: a failed Java call (JavaError)
// and a missing receiver reach the caller; nothing here catches them.
// All log lines go straight to the engine log.
//
// Backend: the process sets it once with SetBackend (the player: a JniBridge;
// unit tests: a FakeJavaSide). Operations that reach the Java side before Init
// throw std::logic_error naming the operation.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/java/JavaBridge.h"
#include "platform/json/Record.h"
#include "sdk/ADUserInfo.h"
#include "sdk/ClientInfo.h"
#include "sdk/KeFuInfo.h"
#include "sdk/ParamData.h"
#include "sdk/ReportData.h"

namespace plat::engine {
class GameObject;
}

namespace SDK {

class SdkMono;

class SdkMgr {
public:
    // The remote feature flags ("onGetConfig" payload, "getConfig" answer).
    struct ConfmeData {
        bool ck_flag = false;
        bool tly_flag = false;
        bool forbid_red_envelope = false;
        bool forbid_used = false;
        bool ok_spin_flag = false;
        bool dir_flag = false;
        bool recog_ire = false;
        bool recog_tf = false;
        bool forbid_pai = false;
        bool ysdk_flag = false;
    };

    using Action = std::function<void()>;
    using TextAction = std::function<void(const std::string&)>;

    static constexpr std::string_view kHelperClass = "com.android.UnityInteractHelper";
    static constexpr std::string_view kDeviceIdKey = "_deviceId";

    // The singleton, created on first use; creation does no Java work. It and the
    // backend are the process SdkContext's (whose Reset drops both, as in a new process).
    static SdkMgr& Instance();
    // The Java side every later Init uses.
    static void SetBackend(std::shared_ptr<plat::java::JavaBridge> backend);

    // ---- core ----
    // Creates the Java object once, logs it, resolves the receiver and calls its
    // Init. Throws when no backend is set, the Java object cannot be created or
    // the receiver is missing.
    void Init();
    // The receiver on "QelUnityManager" (cached while its object lives). Throws
    // std::runtime_error when there is none.
    SdkMono* SDKListen();
    // The static Java method `methodName` with `args` (absent: none), no result.
    void UnityCallMessage(const std::string& methodName,
                          const std::optional<plat::java::JavaArgs>& args = std::nullopt);
    // The same with a result: T is bool, int32_t or std::optional<std::string>.
    template <typename T>
    T UnityCallMessage(const std::string& methodName,
                       const std::optional<plat::java::JavaArgs>& args = std::nullopt) {
        return Java(methodName).Call<T>(methodName, args ? *args : plat::java::JavaArgs{});
    }
    // Cached in memory; from the preference "_deviceId", else made from the
    // local date and time and stored there. Never empty, no Java call.
    std::string GetDeviceId();
    // Fetched once through "getClientInfo", then the same record (shared with
    // the request builder). Throws std::runtime_error, with the answer, when the
    // answer is not a JSON object.
    std::shared_ptr<ClientInfo> GetClientInfo();
    void GetMiddleCoinfig() {}

    // ---- the call table ----
    void ShowRewardVideoAd(bool isForce, const std::string& parmas);
    void InitOtherSDK();
    void InitIpCountry();
    int32_t GetScreenWidth();
    int32_t GetScreenHeight();
    bool IsNetworkAvailable();
    void ShowToast(const std::string& msg);
    void ShowCustomToast(const std::string& msg);
    void SetVibrator(int32_t duration);
    void CancelVibrator();
    bool HasSafeArea();
    void ReportKeyBehavior();
    std::optional<std::string> GetCurrentCountry();
    void SetServerIpCountry(const std::string& country);
    std::optional<std::string> GetRealCountry();
    void UnityLog(const std::string& logStatus, const std::string& message,
                  const std::string& isUiShow);
    std::optional<std::string> GetNgister(const std::string& route, int64_t time,
                                          const std::string& uuid);
    // The proof of a signed query over everything it carries: "getNgister" with a fourth
    // text, the JSON array of the query's other values (the request builder's order).
    std::optional<std::string> GetQueryNgister(const std::string& route, int64_t time,
                                               const std::string& uuid,
                                               const std::vector<std::string>& values);
    std::optional<std::string> GetEncryptData(const std::string& content);
    std::optional<std::string> GetDecryptData(const std::string& content);
    void OnJump(const std::string& url);
    void RequestSMId(TextAction cb);
    std::optional<std::string> GetConfig();
    void InitQelParams(const ParamData& data);
    void SetUserInfo(const ADUserInfo& userInfo);
    void ReportData(const SDK::ReportData& data);
    void ReportData(const std::string& eventName, const std::string& paramName,
                    const std::string& paramValue);
    void FinishActivity();
    std::optional<std::string> RequestTDId();
    int32_t getActivityNumByDate(const std::string& activity_date);
    std::optional<std::string> Get_HSToken();
    void WxLogin(TextAction code_cb);
    void OpenPrivacyDialog(const std::string& title, const std::string& url);
    void OpenUserDialog(const std::string& title, const std::string& url);
    void OpenHelpCenter(const std::string& title, const std::string& url, const KeFuInfo& info);
    void OpenRecord(const std::string& title, const std::string& url);
    void CloseSplash();
    void YsdkLogin();
    std::optional<std::string> GetChannelName();
    std::optional<std::string> GetVersionName();
    int32_t GetVersionCode();
    void OpenFullScreenURL(const std::string& title, const std::string& url);

    // ---- callback setters (stored in the receiver, replacing what was there) ----
    void showUnionRewardAd(TextAction OnVideoFinish, TextAction OnVideoError,
                           TextAction OnVideoClose, TextAction OnVideoOpensuccess,
                           TextAction OnGetAdInfo);
    void showAd(TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                TextAction OnVideoOpensuccess, TextAction OnGetAdInfo);
    void showInterstitial(TextAction OnVideoFinish, TextAction OnVideoError,
                          TextAction OnVideoClose, TextAction OnVideoOpensuccess);
    void OnSplashAdFinish(Action adFinish);
    void OnAgreeAndEnter(Action act);
    void OnAgreeAlready(Action act);
    void OnRefuseAndExist(Action act);
    void SetIpCountryCallBack(Action onSucess, Action onForbid);
    void SetOnGetCoinfig(TextAction onGetConfig);
    void OnYSDKLoginSuccess(Action ysdLogin);

private:
    SdkMgr() = default;
    // The Java object; throws std::logic_error naming `operation` before Init.
    plat::java::JavaObject& Java(const std::string& operation);
    std::optional<std::string> NullToEmpty(std::optional<std::string> answer);
    void OpenWebView(const std::string& title, const std::string& url, int32_t kind,
                     const std::string& extra);

    std::shared_ptr<plat::java::JavaObject> mAndroidJavaObject;
    std::string mDeviceId;
    std::shared_ptr<ClientInfo> _clientInfo;
    SdkMono* _sdkListen = nullptr;
    std::weak_ptr<plat::engine::GameObject> _sdkListenObject;
};
SHELL_JSON_RECORD(SdkMgr::ConfmeData, ck_flag, tly_flag, forbid_red_envelope, forbid_used,
                  ok_spin_flag, dir_flag, recog_ire, recog_tf, forbid_pai, ysdk_flag)

}  // namespace SDK
