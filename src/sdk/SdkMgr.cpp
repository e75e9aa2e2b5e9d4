/*
 * Turns typed calls into named calls on one Java object and routes later answers through callbacks
 * stored in the receiver. Arguments cross as text, 32-bit numbers or JSON text, and direct answers
 * return through the same gate, Java(), which refuses work until Init has made the object.
 * Operations answered later store their callback first and call Java second. The singleton and
 * backend live in SdkContext, while the Java object, device id, client record and receiver cache
 * live in the singleton and go with it.
 */
#include "sdk/SdkMgr.h"

#include <ctime>
#include <stdexcept>

#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/engine/TextFormat.h"
#include "platform/json/Value.h"
#include "sdk/ADData.h"
#include "sdk/CustomToastData.h"
#include "sdk/SdkContext.h"
#include "sdk/SdkMono.h"

namespace SDK {

using plat::engine::Log;
using plat::java::JavaArgs;
using Text = std::optional<std::string>;

namespace {

// Returns a reference to the owning slot, so Instance can fill it and SdkContext::Reset can empty
// it. A reference kept from Instance dangles after a Reset; fetch it again instead.
std::unique_ptr<SdkMgr>& InstanceSlot() {
    return SdkContext::Process().manager;
}

std::shared_ptr<plat::java::JavaBridge>& BackendSlot() {
    return SdkContext::Process().backend;
}

// The local date and time in the general date-time form ("G") of the invariant
// culture: short date, a blank, long time -- "05/01/2024 13:04:05".
std::string LocalDateTimeText() {
    // localtime returns a pointer to storage shared across the process, so the result is copied at
    // once. If it returns null, the zeroed tm is formatted instead, giving "01/00/1900 00:00:00".
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (const std::tm* t = std::localtime(&now)) local = *t;  // main thread only
    // The usual result is 19 characters plus the terminator, well inside 32. strftime returns 0
    // when the text does not fit, which would yield an empty string.
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &local);
    return std::string(buf, n);
}

// These numbers cross to Java as the third argument of openWebViewDialog, so renumbering them
// changes which kind of page is requested.
enum WebKind : int32_t { kPrivacy = 0, kUserAgreement = 1, kHelpCentre = 2 };

}  // namespace

SdkMgr& SdkMgr::Instance() {
    auto& slot = InstanceSlot();
    // The constructor is private, so make_unique cannot reach it; the plain new works because it
    // runs inside a member.
    if (!slot) slot.reset(new SdkMgr());
    return *slot;
}

// Affects only Java objects made afterwards: a singleton that has already run Init keeps the
// object it got from the earlier backend.
void SdkMgr::SetBackend(std::shared_ptr<plat::java::JavaBridge> backend) {
    BackendSlot() = std::move(backend);
}

// ---- core ----

void SdkMgr::Init() {
    // A repeated Init keeps the existing object but still calls the receiver's Init again. If the
    // receiver was missing the first time, the object stays and the next Init continues from
    // there.
    if (!mAndroidJavaObject) {
        auto& backend = BackendSlot();
        if (!backend) {
            throw std::logic_error(
                "SdkMgr.Init: no Java bridge backend is set (SdkMgr::SetBackend)");
        }
        mAndroidJavaObject = backend->NewObject(std::string(kHelperClass));
    }
    Log::Info("mAndroidJavaObject");
    Log::Info(mAndroidJavaObject->ToString());
    SDKListen()->Init();
}

// Uses the cached receiver only while its object is alive, not marked destroyed, and still carries
// the same component. The raw pointer is compared, not dereferenced, before that is proved.
// Otherwise the receiver is looked up by object name again.
SdkMono* SdkMgr::SDKListen() {
    if (auto object = _sdkListenObject.lock(); object && !object->destroyed()) {
        // The component may have gone while its object stayed.
        if (auto* mono = object->GetComponent<SdkMono>(); mono && mono == _sdkListen) return mono;
    }
    // Both halves of the cache are cleared before the lookup, so a throw below leaves no stale
    // pointer behind.
    _sdkListen = nullptr;
    _sdkListenObject.reset();
    auto* object = plat::engine::Engine::Current().Find(SdkMono::androidListenName);
    SdkMono* mono = object ? object->GetComponent<SdkMono>() : nullptr;
    if (!mono) {
        throw std::runtime_error("SdkMgr: no scene object \"" +
                                 std::string(SdkMono::androidListenName) +
                                 "\" with the SdkMono receiver");
    }
    _sdkListen = mono;
    _sdkListenObject = object->Weak();
    return mono;
}

// The gate for both forms of UnityCallMessage. The operation name serves only the error text, so a
// call made too early can be traced to its origin.
plat::java::JavaObject& SdkMgr::Java(const std::string& operation) {
    if (!mAndroidJavaObject) {
        throw std::logic_error("SdkMgr: Java call \"" + operation +
                               "\" before Init (no Java object yet)");
    }
    return *mAndroidJavaObject;
}

void SdkMgr::UnityCallMessage(const std::string& methodName, const std::optional<JavaArgs>& args) {
    Java(methodName).Call<void>(methodName, args ? *args : JavaArgs{});
}

std::string SdkMgr::GetDeviceId() {
    // Lookup order is memory, preference, then a new id such as "_deviceId_05/01/2024 13:04:05". A
    // new id is stored at once, so later runs read the same one while the preference remains.
    if (!mDeviceId.empty()) return mDeviceId;
    auto& prefs = plat::engine::Engine::Current().preferences();
    mDeviceId = prefs.GetString(kDeviceIdKey, "");
    if (mDeviceId.empty()) {
        mDeviceId = plat::engine::FormatText("_deviceId_{0}", {LocalDateTimeText()});
        prefs.SetString(kDeviceIdKey, mDeviceId);
    }
    return mDeviceId;
}

// The record is cached only after parsing and conversion succeed, so a failed attempt leaves the
// cache empty and the next call asks Java again.
std::shared_ptr<ClientInfo> SdkMgr::GetClientInfo() {
    if (_clientInfo) return _clientInfo;
    Text answer = UnityCallMessage<Text>("getClientInfo");
    std::optional<plat::json::Value> value;
    if (answer) {
        try {
            value = plat::json::Value::Parse(*answer);
        } catch (const plat::json::ParseError&) {
            // Unparseable text ends up like an absent answer, so both reach the single throw
            // below.
            value.reset();
        }
    }
    // Valid JSON of another shape is refused too: "[1]" parses but is not an object.
    if (!value || !value->IsObject()) {
        throw std::runtime_error(
            "SdkMgr.GetClientInfo: the answer of getClientInfo is not a JSON object: " +
            (answer ? *answer : std::string("(null)")));
    }
    _clientInfo = std::make_shared<ClientInfo>(plat::json::FromValue<ClientInfo>(*value));
    // From here GetDeviceId returns the client's id instead of the stored or generated one; the
    // preference is not rewritten. An absent id empties the memory copy, and the next GetDeviceId
    // goes back to the preference.
    mDeviceId = _clientInfo->device_id.value_or("");
    return _clientInfo;
}

// ---- the call table ----

void SdkMgr::ShowRewardVideoAd(bool isForce, const std::string&) {
    // Rewarded and interstitial ads share one Java method; is_force alone tells them apart. The
    // second parameter is not sent.
    ADData data;
    data.is_force = isForce;
    UnityCallMessage("showRewardVideoAd", JavaArgs{plat::json::ToJson(data)});
}

void SdkMgr::InitOtherSDK() {
    UnityCallMessage("initOtherSDK", JavaArgs{});
}
void SdkMgr::InitIpCountry() {
    UnityCallMessage("initIpCountry", JavaArgs{});
}
int32_t SdkMgr::GetScreenWidth() {
    return UnityCallMessage<int32_t>("getScreenWidth", JavaArgs{});
}
int32_t SdkMgr::GetScreenHeight() {
    return UnityCallMessage<int32_t>("getScreenHeight", JavaArgs{});
}

bool SdkMgr::IsNetworkAvailable() {
    // Java answers with a number, and only 1 counts as available; 0, 2 or -1 all give false.
    return UnityCallMessage<int32_t>("isNetworkAvailable", JavaArgs{}) == 1;
}

void SdkMgr::ShowToast(const std::string& msg) {
    UnityCallMessage("showToast", JavaArgs{msg});
}

void SdkMgr::ShowCustomToast(const std::string& msg) {
    // Every toast gets the same style: width 500, height 300, alpha 0.8, font 0 and rate 30. Only
    // the text varies.
    CustomToastData data(500, 300, 0.8, msg, 0, 30);
    std::string json = plat::json::ToJson(data);
    Log::Info("+++showCustomToast" + json);
    UnityCallMessage("showCustomToast", JavaArgs{json});
}

void SdkMgr::SetVibrator(int32_t duration) {
    UnityCallMessage("setVibrator", JavaArgs{duration});
}
void SdkMgr::CancelVibrator() {
    UnityCallMessage("cancelVibrator", JavaArgs{});
}
bool SdkMgr::HasSafeArea() {
    return UnityCallMessage<bool>("hasSafeArea", JavaArgs{});
}
void SdkMgr::ReportKeyBehavior() {
    UnityCallMessage("reportKeyBehavior", JavaArgs{});
}
Text SdkMgr::GetCurrentCountry() {
    return UnityCallMessage<Text>("getCurrentCountry", JavaArgs{});
}

void SdkMgr::SetServerIpCountry(const std::string& country) {
    UnityCallMessage("setServerIpCountry", JavaArgs{country});
}

Text SdkMgr::GetRealCountry() {
    return UnityCallMessage<Text>("getRealCountry", JavaArgs{});
}

void SdkMgr::UnityLog(const std::string& logStatus, const std::string& message,
                      const std::string& isUiShow) {
    UnityCallMessage("unityLog", JavaArgs{logStatus, message, isUiShow});
}

Text SdkMgr::GetNgister(const std::string& route, int64_t time, const std::string& uuid) {
    // 64-bit values never cross as such: the time goes as decimal text.
    return UnityCallMessage<Text>("getNgister", JavaArgs{route, std::to_string(time), uuid});
}

Text SdkMgr::GetQueryNgister(const std::string& route, int64_t time, const std::string& uuid,
                            const std::vector<std::string>& values) {
    // The values travel as one JSON text, keeping their order, so {"a", "b"} becomes an array of
    // two strings. An empty list still sends a fourth argument, an empty array, which separates
    // this call from the three-argument GetNgister.
    plat::json::Value list = plat::json::Value::MakeArray();
    for (const std::string& v : values) list.Append(plat::json::Value(v));
    return UnityCallMessage<Text>("getNgister",
                                  JavaArgs{route, std::to_string(time), uuid, list.Dump()});
}

Text SdkMgr::GetEncryptData(const std::string& content) {
    // Java methods are found by exact name, so the spelling here has to match the Java side letter
    // for letter.
    return UnityCallMessage<Text>("getAesEncrypData", JavaArgs{content});
}

Text SdkMgr::GetDecryptData(const std::string& content) {
    return UnityCallMessage<Text>("getAesDncrypData", JavaArgs{content});
}

void SdkMgr::OnJump(const std::string& url) {
    Log::Info("OnJump: " + url);
    UnityCallMessage("onJump", JavaArgs{url});
}

void SdkMgr::RequestSMId(TextAction cb) {
    // The callback is stored before the request so that it is in place whenever the answer
    // arrives. A missing receiver throws here, before Java is asked.
    SDKListen()->OnGetSMId = std::move(cb);
    UnityCallMessage("requestSMId", JavaArgs{});
}

Text SdkMgr::GetConfig() {
    Text answer = UnityCallMessage<Text>("getConfig", JavaArgs{});
    // An absent answer is logged as empty text but returned as absent, so callers can still tell
    // the two apart.
    Log::Info("GetConfig " + answer.value_or(""));
    return answer;
}

void SdkMgr::InitQelParams(const ParamData& data) {
    UnityCallMessage("initQelParams", JavaArgs{plat::json::ToJson(data)});
}

void SdkMgr::SetUserInfo(const ADUserInfo& userInfo) {
    UnityCallMessage("setUserInfo", JavaArgs{plat::json::ToJson(userInfo)});
}

void SdkMgr::ReportData(const SDK::ReportData& data) {
    // The text is built once, so the log shows exactly what is sent, including the renamed
    // "params" key.
    std::string json = data.ToSendJson();
    Log::Info(json);
    UnityCallMessage("reportData", JavaArgs{json});
}

void SdkMgr::ReportData(const std::string& eventName, const std::string& paramName,
                        const std::string& paramValue) {
    // Inside this class the plain name ReportData finds the methods, so the struct needs its
    // namespace. The single pair becomes a one-element list and takes the same path as a full
    // report.
    SDK::ReportData data;
    data.eventName = eventName;
    ReportParamData param;
    param.paramName = paramName;
    param.paramValue = paramValue;
    data.params1 = std::vector<ReportParamData>{param};
    ReportData(data);
}

void SdkMgr::FinishActivity() {
    UnityCallMessage("finishActivity", JavaArgs{});
}

// Maps the literal text "null" to an empty string. An absent answer stays absent, and other text,
// "NULL" included, passes unchanged.
Text SdkMgr::NullToEmpty(Text answer) {
    if (answer && *answer == "null") return std::string();
    return answer;
}

Text SdkMgr::RequestTDId() {
    return NullToEmpty(UnityCallMessage<Text>("requestTDId", JavaArgs{}));
}

int32_t SdkMgr::getActivityNumByDate(const std::string& activity_date) {
    return UnityCallMessage<int32_t>("getActivityNumByDate", JavaArgs{activity_date});
}

Text SdkMgr::Get_HSToken() {
    return NullToEmpty(UnityCallMessage<Text>("getHSToken", JavaArgs{}));
}

void SdkMgr::WxLogin(TextAction code_cb) {
    // Stored before the login starts, for the same reason as in RequestSMId; a second login
    // replaces the first caller's callback.
    SDKListen()->OnGetWechatCode = std::move(code_cb);
    UnityCallMessage("wxLogin", JavaArgs{});
}

void SdkMgr::OpenWebView(const std::string& title, const std::string& url, int32_t kind,
                         const std::string& extra) {
    UnityCallMessage("openWebViewDialog", JavaArgs{title, url, kind, extra});
}

void SdkMgr::OpenPrivacyDialog(const std::string& title, const std::string& url) {
    OpenWebView(title, url, kPrivacy, "");
}

void SdkMgr::OpenUserDialog(const std::string& title, const std::string& url) {
    OpenWebView(title, url, kUserAgreement, "");
}

void SdkMgr::OpenHelpCenter(const std::string& title, const std::string& url,
                            const KeFuInfo& info) {
    // The only page kind that fills the extra argument: the customer identity goes as JSON, where
    // the others send an empty string.
    OpenWebView(title, url, kHelpCentre, plat::json::ToJson(info));
}

void SdkMgr::OpenRecord(const std::string& title, const std::string& url) {
    // The record page opens with the privacy kind.
    OpenWebView(title, url, kPrivacy, "");
}

void SdkMgr::CloseSplash() {
    UnityCallMessage("FinishCustomSplash", JavaArgs{});
}
void SdkMgr::YsdkLogin() {
    UnityCallMessage("ysdkLogin", JavaArgs{});
}
Text SdkMgr::GetChannelName() {
    return UnityCallMessage<Text>("getChannelName", JavaArgs{});
}
Text SdkMgr::GetVersionName() {
    return UnityCallMessage<Text>("getVersionName", JavaArgs{});
}
int32_t SdkMgr::GetVersionCode() {
    return UnityCallMessage<int32_t>("getVersionCode", JavaArgs{});
}

// The title is accepted but not sent; Java receives the URL alone.
void SdkMgr::OpenFullScreenURL(const std::string&, const std::string& url) {
    UnityCallMessage("openFullDialog", JavaArgs{url});
}

// ---- callback setters ----

void SdkMgr::showUnionRewardAd(TextAction OnVideoFinish, TextAction OnVideoError,
                               TextAction OnVideoClose, TextAction OnVideoOpensuccess,
                               TextAction OnGetAdInfo) {
    // The receiver is resolved first, so a missing one throws before any callback changes or an ad
    // is requested. An empty function passed here clears the stored callback.
    SdkMono* r = SDKListen();
    r->OnVideoFinish = std::move(OnVideoFinish);
    r->OnVideoError = std::move(OnVideoError);
    r->OnVideoClose = std::move(OnVideoClose);
    r->OnVideoOpensuccess = std::move(OnVideoOpensuccess);
    r->OnGetAdInfo = std::move(OnGetAdInfo);
    ShowRewardVideoAd(false, "");
}

void SdkMgr::showAd(TextAction OnVideoFinish, TextAction OnVideoError, TextAction OnVideoClose,
                    TextAction OnVideoOpensuccess, TextAction OnGetAdInfo) {
    showUnionRewardAd(std::move(OnVideoFinish), std::move(OnVideoError), std::move(OnVideoClose),
                      std::move(OnVideoOpensuccess), std::move(OnGetAdInfo));
}

void SdkMgr::showInterstitial(TextAction OnVideoFinish, TextAction OnVideoError,
                              TextAction OnVideoClose, TextAction OnVideoOpensuccess) {
    Log::Info("<color=#70FF10>AD showInterstitial</color>");
    // Shares its four callback fields with rewarded ads, so starting either kind replaces the
    // other's handlers. OnGetAdInfo is not touched and keeps its earlier value.
    SdkMono* r = SDKListen();
    r->OnVideoFinish = std::move(OnVideoFinish);
    r->OnVideoError = std::move(OnVideoError);
    r->OnVideoClose = std::move(OnVideoClose);
    r->OnVideoOpensuccess = std::move(OnVideoOpensuccess);
    ShowRewardVideoAd(true, "");
}

void SdkMgr::OnSplashAdFinish(Action adFinish) {
    SDKListen()->OnSplashAdFinish = std::move(adFinish);
}
void SdkMgr::OnAgreeAndEnter(Action act) {
    SDKListen()->OnAgreeAndEnter = std::move(act);
}

void SdkMgr::OnAgreeAlready(Action act) {
    SdkMono* r = SDKListen();
    Log::Info("**********" + r->ToString());
    r->OnAgreeAlready = std::move(act);
}

void SdkMgr::OnRefuseAndExist(Action act) {
    Log::Info("******OnRefuseAndExist");
    SDKListen()->OnRefuseAndExist = std::move(act);
}

void SdkMgr::SetIpCountryCallBack(Action onSucess, Action onForbid) {
    SdkMono* r = SDKListen();
    // Both outcomes are replaced together, so a pair from two different callers cannot remain. No
    // request is sent here; InitIpCountry is a separate call.
    r->OnIpForbid = std::move(onForbid);
    r->OnIpSucess = std::move(onSucess);
}

void SdkMgr::SetOnGetCoinfig(TextAction onGetConfig) {
    SDKListen()->OnGetConfigCall = std::move(onGetConfig);
}

void SdkMgr::OnYSDKLoginSuccess(Action ysdLogin) {
    SDKListen()->OnYSDKLogin = std::move(ysdLogin);
}

}  // namespace SDK
