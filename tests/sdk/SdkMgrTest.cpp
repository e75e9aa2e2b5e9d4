// The bridge core over a scripted Java side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "SdkFixture.h"
#include "platform/engine/Preferences.h"

namespace {

using plat::java::FakeJavaSide;
using plat::java::JavaArgs;
using plat::java::JavaError;
using plat::java::JavaType;
using plat::java::JavaValue;
using SDK::SdkMgr;
using Text = std::optional<std::string>;

// Gives the tests their suite name and serves as the base of the call table suite below.
class SdkMgrTest : public sdktest::SdkFixture {};

// ---- core ----

TEST_F(SdkMgrTest, InitCreatesTheHelperOnceLogsItAndFindsTheReceiver) {
    // Sets the text expected as the second log line, which ties that line to the created object
    // and not to a constant.
    fake->SetObjectText("helper@1");
    sdk().Init();
    sdk().Init();
    EXPECT_EQ(fake->createdClasses(), std::vector<std::string>{"com.android.UnityInteractHelper"});
    auto lines = log->Messages();
    // Stops the test before the two index reads if lines are missing; more than two lines are
    // allowed.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "mAndroidJavaObject");
    EXPECT_EQ(lines[1], "helper@1");
    EXPECT_EQ(sdk().SDKListen(), mono);
    // The fixture created the object as "Receiver", so its name has been changed by the time Init
    // has run.
    EXPECT_EQ(receiverObject->name(), "QelUnityManager");
}

// Getting the instance must be free of side effects: the helper is created in Init and not on
// first access.
TEST_F(SdkMgrTest, InstanceDoesNoJavaWork) {
    SdkMgr::Instance();
    EXPECT_TRUE(fake->createdClasses().empty());
    EXPECT_TRUE(fake->calls().empty());
}

TEST_F(SdkMgrTest, InitWithoutReceiverFails) {
    engine->Destroy(receiverObject);
    // The tick lets the destruction take effect, so that Init searches a scene without a receiver.
    engine->Tick(0.02);
    EXPECT_THROW(sdk().Init(), std::runtime_error);
}

TEST_F(SdkMgrTest, InitWithoutBackendFailsClearly) {
    SDK::SdkContext::Process().Reset();
    try {
        sdk().Init();
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("SetBackend"));
    }
}

TEST_F(SdkMgrTest, HelperCreationFailureReachesTheCaller) {
    fake->FailCreate("java.lang.NoClassDefFoundError: com/android/UnityInteractHelper");
    EXPECT_THROW(sdk().Init(), JavaError);
}

// InitSdk is left out on purpose. The exception is a logic_error, unlike the runtime_error for a
// missing receiver, and it names the Java method "getScreenWidth", not the C++ one.
TEST_F(SdkMgrTest, JavaCallBeforeInitThrowsNamingTheCall) {
    try {
        sdk().GetScreenWidth();
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("getScreenWidth"));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("before Init"));
    }
    EXPECT_TRUE(fake->calls().empty());
}

// A receiver found earlier must not be kept once its object is gone: the lookup first fails, then
// finds the new one. The second object is created under another name, so the search cannot depend
// on the name "Receiver".
TEST_F(SdkMgrTest, ReceiverIsLookedUpAgainAfterItsObjectWasDestroyed) {
    InitSdk();
    engine->Destroy(receiverObject);
    engine->Tick(0.02);
    EXPECT_THROW(sdk().SDKListen(), std::runtime_error);
    auto* second = engine->CreateObject("Other")->AddComponent<SDK::SdkMono>();
    EXPECT_EQ(sdk().SDKListen(), second);
}

// The exception keeps the method name and the Java message apart, and the message arrives without
// added text.
TEST_F(SdkMgrTest, JavaFailureReachesTheCallerUnchanged) {
    InitSdk();
    fake->Fail("getNgister", "java.lang.IllegalStateException: no key");
    try {
        sdk().GetNgister("/r", 1, "u");
        FAIL() << "no throw";
    } catch (const JavaError& e) {
        EXPECT_EQ(e.method(), "getNgister");
        EXPECT_EQ(e.javaMessage(), "java.lang.IllegalStateException: no key");
    }
}

// A call without arguments must reach Java with an empty list, not with a null entry. The template
// argument chooses the Java result type, so asking for Text is recorded as JavaType::String.
TEST_F(SdkMgrTest, UnityCallMessageReplacesAbsentArgumentsByNone) {
    InitSdk();
    fake->Answer("anyText", Text("t"));
    sdk().UnityCallMessage("anyVoid");
    sdk().UnityCallMessage("anyVoid", JavaArgs{"a", int32_t{1}});
    EXPECT_EQ(sdk().UnityCallMessage<Text>("anyText"), "t");
    ASSERT_EQ(fake->calls().size(), 3u);
    EXPECT_TRUE(fake->calls()[0].args.empty());
    EXPECT_EQ(fake->calls()[1].args, (JavaArgs{"a", int32_t{1}}));
    EXPECT_EQ(fake->calls()[2].result, JavaType::String);
}

// ---- the call table: method name, arguments in order, result type ----

struct TableRow {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores. Several rows may cover one Java method, as the three for getNgister do, and
    // then only the label tells them apart.
    std::string label;
    // Makes the C++ call, and in some rows also checks what it returns against the canned answer.
    std::function<void(SdkMgr&)> invoke;
    std::string method;
    JavaArgs args;
    // The result type the bridge has to ask for, which can differ from the C++ return type.
    JavaType result;
};

void PrintTo(const TableRow& r, std::ostream* os) {
    *os << r.label;
}

// SdkMgrTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CallTableTest : public SdkMgrTest, public ::testing::WithParamInterface<TableRow> {};

// Runs one row: prepare an answer, make the C++ call, then compare the single recorded Java call
// with the row. InitSdk forgets the calls made by Init, so the count of one belongs to the row
// alone.
TEST_P(CallTableTest, SendsTheListedJavaCall) {
    InitSdk();
    // The lambda is called at once and yields an answer of the kind the row expects. The 7, true
    // and "answer" below are the values the rows compare with, so changing one here means changing
    // those rows too.
    fake->Answer(GetParam().method, [&]() -> JavaValue {
        switch (GetParam().result) {
            case JavaType::Bool:
                return true;
            case JavaType::Int:
                return int32_t{7};
            case JavaType::String:
                return Text("answer");
            default:
                return std::monostate{};
        }
    }());
    GetParam().invoke(sdk());
    // An assertion, because the lines below read the first call; the method names are printed when
    // the count is wrong.
    ASSERT_EQ(fake->calls().size(), 1u) << ::testing::PrintToString(fake->Methods());
    EXPECT_EQ(fake->calls()[0].method, GetParam().method);
    EXPECT_EQ(fake->calls()[0].args, GetParam().args);
    EXPECT_EQ(fake->calls()[0].result, GetParam().result);
}

// avatarImg stays absent, which lets the help center row show that an absent field is sent as
// null.
const SDK::KeFuInfo kKeFu = [] {
    SDK::KeFuInfo k;
    k.nikeName = "Ann";
    k.gender = "f";
    return k;
}();

// Arguments are compared with their types, so int32_t{250} and "250" are different. The time given
// to GetNgister is sent as text, which carries a full 64-bit value: INT64_MAX arrives as
// "9223372036854775807". The dialog rows share openWebViewDialog and differ in the third argument,
// 0, 1 or 2, and only the help center row fills the fourth. The ad rows share showRewardVideoAd:
// showAd and showUnionRewardAd send is_force false, showInterstitial sends true.
const TableRow kRows[] = {
    {"ShowRewardVideoAd",
     [](SdkMgr& s) { s.ShowRewardVideoAd(true, "ignored"); },
     "showRewardVideoAd",
     {R"({"is_force":true})"},
     JavaType::Void},
    {"InitOtherSDK", [](SdkMgr& s) { s.InitOtherSDK(); }, "initOtherSDK", {}, JavaType::Void},
    {"InitIpCountry", [](SdkMgr& s) { s.InitIpCountry(); }, "initIpCountry", {}, JavaType::Void},
    {"GetScreenWidth",
     [](SdkMgr& s) { EXPECT_EQ(s.GetScreenWidth(), 7); },
     "getScreenWidth",
     {},
     JavaType::Int},
    {"GetScreenHeight",
     [](SdkMgr& s) { EXPECT_EQ(s.GetScreenHeight(), 7); },
     "getScreenHeight",
     {},
     JavaType::Int},
    {"IsNetworkAvailable",
     [](SdkMgr& s) { s.IsNetworkAvailable(); },
     "isNetworkAvailable",
     {},
     JavaType::Int},
    {"ShowToast", [](SdkMgr& s) { s.ShowToast("hi"); }, "showToast", {"hi"}, JavaType::Void},
    {"ShowCustomToast",
     [](SdkMgr& s) { s.ShowCustomToast("m"); },
     "showCustomToast",
     {R"({"width":500,"height":300,"alpha":0.8,"tips":"m","font":0,"rate":30})"},
     JavaType::Void},
    {"SetVibrator",
     [](SdkMgr& s) { s.SetVibrator(250); },
     "setVibrator",
     {int32_t{250}},
     JavaType::Void},
    {"CancelVibrator", [](SdkMgr& s) { s.CancelVibrator(); }, "cancelVibrator", {}, JavaType::Void},
    {"HasSafeArea",
     [](SdkMgr& s) { EXPECT_TRUE(s.HasSafeArea()); },
     "hasSafeArea",
     {},
     JavaType::Bool},
    {"ReportKeyBehavior",
     [](SdkMgr& s) { s.ReportKeyBehavior(); },
     "reportKeyBehavior",
     {},
     JavaType::Void},
    {"GetCurrentCountry",
     [](SdkMgr& s) { EXPECT_EQ(s.GetCurrentCountry(), "answer"); },
     "getCurrentCountry",
     {},
     JavaType::String},
    {"SetServerIpCountry",
     [](SdkMgr& s) { s.SetServerIpCountry("BR"); },
     "setServerIpCountry",
     {"BR"},
     JavaType::Void},
    {"GetRealCountry",
     [](SdkMgr& s) { EXPECT_EQ(s.GetRealCountry(), "answer"); },
     "getRealCountry",
     {},
     JavaType::String},
    {"UnityLog",
     [](SdkMgr& s) { s.UnityLog("w", "msg", "true"); },
     "unityLog",
     {"w", "msg", "true"},
     JavaType::Void},
    {"GetNgister",
     [](SdkMgr& s) { s.GetNgister("/u3dupdate", 1700000000123, "nonce"); },
     "getNgister",
     {"/u3dupdate", "1700000000123", "nonce"},
     JavaType::String},
    {"GetNgisterNegativeTime",
     [](SdkMgr& s) { s.GetNgister("/r", -5, ""); },
     "getNgister",
     {"/r", "-5", ""},
     JavaType::String},
    {"GetNgisterBeyondInt32",
     [](SdkMgr& s) { s.GetNgister("/r", INT64_MAX, "n"); },
     "getNgister",
     {"/r", "9223372036854775807", "n"},
     JavaType::String},
    {"GetEncryptData",
     [](SdkMgr& s) { s.GetEncryptData("plain"); },
     "getAesEncrypData",
     {"plain"},
     JavaType::String},
    {"GetDecryptData",
     [](SdkMgr& s) { s.GetDecryptData("c1ph3r"); },
     "getAesDncrypData",
     {"c1ph3r"},
     JavaType::String},
    {"OnJump", [](SdkMgr& s) { s.OnJump("http://x/y"); }, "onJump", {"http://x/y"}, JavaType::Void},
    {"RequestSMId", [](SdkMgr& s) { s.RequestSMId(nullptr); }, "requestSMId", {}, JavaType::Void},
    {"GetConfig", [](SdkMgr& s) { s.GetConfig(); }, "getConfig", {}, JavaType::String},
    {"InitQelParams",
     [](SdkMgr& s) {
         // Only one field is set, so the row also shows that the other keys are sent as null and
         // not dropped.
         SDK::ParamData p;
         p.appCode = "A1";
         s.InitQelParams(p);
     },
     "initQelParams",
     {R"({"adjustKey":null,"ipBaseUrl":null,"appCode":"A1","category":null,"vgKey":null})"},
     JavaType::Void},
    {"SetUserInfo",
     [](SdkMgr& s) {
         SDK::ADUserInfo u;
         u.user_id = "42";
         s.SetUserInfo(u);
     },
     "setUserInfo",
     {R"({"user_id":"42","yid":null,"gender":null,"create_time":null})"},
     JavaType::Void},
    {"ReportData",
     [](SdkMgr& s) { s.ReportData("EnterGame", "k", "v"); },
     "reportData",
     {R"({"eventName":"EnterGame","params":[{"paramName":"k","paramValue":"v"}]})"},
     JavaType::Void},
    {"FinishActivity", [](SdkMgr& s) { s.FinishActivity(); }, "finishActivity", {}, JavaType::Void},
    {"RequestTDId", [](SdkMgr& s) { s.RequestTDId(); }, "requestTDId", {}, JavaType::String},
    {"getActivityNumByDate",
     [](SdkMgr& s) { EXPECT_EQ(s.getActivityNumByDate("2024-05-01"), 7); },
     "getActivityNumByDate",
     {"2024-05-01"},
     JavaType::Int},
    {"Get_HSToken", [](SdkMgr& s) { s.Get_HSToken(); }, "getHSToken", {}, JavaType::String},
    {"WxLogin", [](SdkMgr& s) { s.WxLogin(nullptr); }, "wxLogin", {}, JavaType::Void},
    {"OpenPrivacyDialog",
     [](SdkMgr& s) { s.OpenPrivacyDialog("P", "u1"); },
     "openWebViewDialog",
     {"P", "u1", int32_t{0}, ""},
     JavaType::Void},
    {"OpenUserDialog",
     [](SdkMgr& s) { s.OpenUserDialog("U", "u2"); },
     "openWebViewDialog",
     {"U", "u2", int32_t{1}, ""},
     JavaType::Void},
    {"OpenHelpCenter",
     [](SdkMgr& s) { s.OpenHelpCenter("H", "u3", kKeFu); },
     "openWebViewDialog",
     {"H", "u3", int32_t{2}, R"({"nikeName":"Ann","avatarImg":null,"gender":"f"})"},
     JavaType::Void},
    {"OpenRecordUsesThePrivacyKind",
     [](SdkMgr& s) { s.OpenRecord("R", "u4"); },
     "openWebViewDialog",
     {"R", "u4", int32_t{0}, ""},
     JavaType::Void},
    {"CloseSplash", [](SdkMgr& s) { s.CloseSplash(); }, "FinishCustomSplash", {}, JavaType::Void},
    {"YsdkLogin", [](SdkMgr& s) { s.YsdkLogin(); }, "ysdkLogin", {}, JavaType::Void},
    {"GetChannelName",
     [](SdkMgr& s) { EXPECT_EQ(s.GetChannelName(), "answer"); },
     "getChannelName",
     {},
     JavaType::String},
    {"GetVersionName",
     [](SdkMgr& s) { EXPECT_EQ(s.GetVersionName(), "answer"); },
     "getVersionName",
     {},
     JavaType::String},
    {"GetVersionCode",
     [](SdkMgr& s) { EXPECT_EQ(s.GetVersionCode(), 7); },
     "getVersionCode",
     {},
     JavaType::Int},
    {"OpenFullScreenURLSendsOnlyTheUrl",
     [](SdkMgr& s) { s.OpenFullScreenURL("T", "u5"); },
     "openFullDialog",
     {"u5"},
     JavaType::Void},
    {"showAd",
     [](SdkMgr& s) { s.showAd(nullptr, nullptr, nullptr, nullptr, nullptr); },
     "showRewardVideoAd",
     {R"({"is_force":false})"},
     JavaType::Void},
    {"showUnionRewardAd",
     [](SdkMgr& s) { s.showUnionRewardAd(nullptr, nullptr, nullptr, nullptr, nullptr); },
     "showRewardVideoAd",
     {R"({"is_force":false})"},
     JavaType::Void},
    {"showInterstitial",
     [](SdkMgr& s) { s.showInterstitial(nullptr, nullptr, nullptr, nullptr); },
     "showRewardVideoAd",
     {R"({"is_force":true})"},
     JavaType::Void},
};

// Names each test after its label instead of its index, so inserting a row does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Table, CallTableTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return info.param.label; });

// These operations only touch the receiver or the bridge's own side. RequestSMId and WxLogin also
// take a callback but do call Java, so they are in the table instead.
TEST_F(SdkMgrTest, SettersWithoutAdMakeNoJavaCall) {
    InitSdk();
    sdk().OnSplashAdFinish([] {});
    sdk().OnAgreeAndEnter([] {});
    sdk().OnAgreeAlready([] {});
    sdk().OnRefuseAndExist([] {});
    sdk().SetIpCountryCallBack([] {}, [] {});
    sdk().SetOnGetCoinfig([](const std::string&) {});
    sdk().OnYSDKLoginSuccess([] {});
    sdk().GetMiddleCoinfig();
    EXPECT_TRUE(fake->calls().empty());
}

// ---- answers ----

TEST_F(SdkMgrTest, NetworkIsAvailableOnlyForTheAnswerOne) {
    InitSdk();
    // The answers 2, -1 and INT32_MAX are there to fail a plain "not zero" test: just 1 counts as
    // available.
    for (auto [answer, expected] : std::vector<std::pair<int32_t, bool>>{
             {1, true}, {0, false}, {2, false}, {-1, false}, {INT32_MAX, false}}) {
        fake->Answer("isNetworkAvailable", answer);
        EXPECT_EQ(sdk().IsNetworkAvailable(), expected) << answer;
    }
}

// The replacement is exact: no other case, no trimming of blanks. An absent answer stays absent
// and does not turn into an empty text, so callers can still tell the two apart.
TEST_F(SdkMgrTest, TheExactTextNullBecomesEmptyForTdIdAndHsToken) {
    InitSdk();
    const std::vector<std::pair<Text, Text>> cases = {
        {Text("null"), Text("")},        {Text(std::nullopt), Text(std::nullopt)},
        {Text("NULL"), Text("NULL")},    {Text("Null"), Text("Null")},
        {Text(" null"), Text(" null")},  {Text(""), Text("")},
        {Text("td-123"), Text("td-123")}};
    for (const auto& [answer, expected] : cases) {
        fake->Answer("requestTDId", answer);
        fake->Answer("getHSToken", answer);
        // The fallback text only labels a failure, since an absent answer has nothing to print.
        EXPECT_EQ(sdk().RequestTDId(), expected) << answer.value_or("(absent)");
        EXPECT_EQ(sdk().Get_HSToken(), expected) << answer.value_or("(absent)");
    }
}

// The counterpart of the test above: for these four calls the text "null" is an ordinary answer
// and must not be replaced.
TEST_F(SdkMgrTest, TextAnswersPassThroughUnchangedAbsentAndEmptyIncluded) {
    InitSdk();
    for (const Text& answer : {Text(std::nullopt), Text(""), Text("null"), Text("x")}) {
        fake->Answer("getConfig", answer);
        fake->Answer("getRealCountry", answer);
        fake->Answer("getNgister", answer);
        fake->Answer("getAesDncrypData", answer);
        EXPECT_EQ(sdk().GetConfig(), answer);
        EXPECT_EQ(sdk().GetRealCountry(), answer);
        EXPECT_EQ(sdk().GetNgister("/r", 0, "u"), answer);
        EXPECT_EQ(sdk().GetDecryptData("c"), answer);
    }
}

// The log line is "GetConfig ", with its blank, followed by the answer. An absent answer adds
// nothing, so the line ends in the blank.
TEST_F(SdkMgrTest, GetConfigLogsTheAnswerAfterATrailingBlank) {
    InitSdk();
    fake->Answer("getConfig", Text(R"({"ysdk_flag":true})"));
    sdk().GetConfig();
    fake->Answer("getConfig", Text(std::nullopt));
    sdk().GetConfig();
    EXPECT_TRUE(log->Contains(R"(GetConfig {"ysdk_flag":true})"));
    EXPECT_TRUE(log->Contains("GetConfig "));
}

// ---- logging of the operations ----

TEST_F(SdkMgrTest, OperationsLogBeforeTheyCall) {
    InitSdk();
    // Removes the lines written by Init, since the log is compared as a whole below and its length
    // is counted at each call.
    log->Clear();
    std::vector<size_t> logsAtCall;
    for (const char* m : {"onJump", "showCustomToast", "reportData", "showRewardVideoAd"}) {
        // Each handler notes how many log lines exist at the moment Java is called, which reveals
        // the order of logging and calling. showInterstitial goes out as showRewardVideoAd, hence
        // that name in the list.
        fake->AnswerWith(m, [&](const JavaArgs&) -> JavaValue {
            logsAtCall.push_back(log->Messages().size());
            return std::monostate{};
        });
    }
    sdk().OnJump("http://h/p");
    sdk().ShowCustomToast("");
    sdk().ReportData("E", "p", "v");
    sdk().showInterstitial(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(
        log->Messages(),
        (std::vector<std::string>{
            "OnJump: http://h/p",
            R"(+++showCustomToast{"width":500,"height":300,"alpha":0.8,"tips":"","font":0,"rate":30})",
            R"({"eventName":"E","params":[{"paramName":"p","paramValue":"v"}]})",
            "<color=#70FF10>AD showInterstitial</color>"}));
    // Every operation writes one line before its call, so the counts are 1, 2, 3, 4. Logging after
    // the call would give 0, 1, 2, 3.
    EXPECT_EQ(logsAtCall, (std::vector<size_t>{1, 2, 3, 4}));
    for (const auto& e : log->Entries()) EXPECT_EQ(e.level, plat::engine::LogLevel::Info);
}

// Runs the replacement through the bridge call itself: the event name, the parameter name and the
// value all lose the 1, and not just the JSON key.
TEST_F(SdkMgrTest, ReportWhoseTextContainsParams1IsRewrittenEverywhere) {
    InitSdk();
    sdk().ReportData("params1_event", "params1", "x params1 y");
    EXPECT_EQ(
        fake->calls().at(0).args.at(0).text(),
        R"({"eventName":"params_event","params":[{"paramName":"params","paramValue":"x params y"}]})");
}

TEST_F(SdkMgrTest, ConsentSettersLogTheirLines) {
    InitSdk();
    // Clears what Init logged, because the two lines below must be the whole log.
    log->Clear();
    sdk().OnAgreeAlready([] {});
    sdk().OnRefuseAndExist([] {});
    // The first line contains the receiver's object name and component type, so a change to either
    // has to be matched here.
    EXPECT_EQ(log->Messages(), (std::vector<std::string>{"**********QelUnityManager (SdkMono)",
                                                         "******OnRefuseAndExist"}));
}

// ---- callbacks stored in the receiver ----

TEST_F(SdkMgrTest, ShowInterstitialAfterShowAdKeepsTheAdInfoCallback) {
    InitSdk();
    std::vector<std::string> seen;
    // Makes a callback that records its tag with the payload, so the test can tell which of two
    // registrations was reached. The callbacks refer to seen, which has to live until the tick has
    // delivered the messages.
    auto rec = [&seen](std::string tag) {
        return [&seen, tag](const std::string& p) { seen.push_back(tag + ":" + p); };
    };
    sdk().showAd(rec("finish1"), rec("error1"), rec("close1"), rec("open1"), rec("info1"));
    // An interstitial takes four callbacks and has none for the ad info, so the first four are
    // replaced and the fifth stays from showAd.
    sdk().showInterstitial(rec("finish2"), rec("error2"), rec("close2"), rec("open2"));
    for (const char* m :
         {"onVideoFinish", "onVideoError", "onVideoClose", "onVideoOpensuccess", "onGetAdInfo"})
        fake->SendMessage(m, "p");
    // Messages wait for the next frame, so nothing has been recorded before this tick. They are
    // then delivered in the order they were sent.
    engine->Tick(0.02);
    EXPECT_EQ(seen, (std::vector<std::string>{"finish2:p", "error2:p", "close2:p", "open2:p",
                                              "info1:p"}));
}

// A null callback overwrites the stored one; it does not mean "keep the old". The messages are
// sent afterwards to show that a receiver with empty callbacks takes them without calling the
// earlier ones.
TEST_F(SdkMgrTest, ShowUnionRewardAdWithMissingCallbacksClearsAllFive) {
    InitSdk();
    int calls = 0;
    auto any = [&calls](const std::string&) { ++calls; };
    sdk().showAd(any, any, any, any, any);
    sdk().showUnionRewardAd(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_FALSE(mono->OnVideoFinish || mono->OnVideoError || mono->OnVideoClose ||
                 mono->OnVideoOpensuccess || mono->OnGetAdInfo);
    for (const char* m :
         {"onVideoFinish", "onVideoError", "onVideoClose", "onVideoOpensuccess", "onGetAdInfo"})
        fake->SendMessage(m, "p");
    engine->Tick(0.02);
    EXPECT_EQ(calls, 0);
}

// Every setter gets its own tag, and the receiver's fields are then called directly instead of
// through messages, so a callback stored in a wrong field shows up as a wrong tag or order.
TEST_F(SdkMgrTest, SettersStoreInTheNamedReceiverFields) {
    InitSdk();
    std::vector<std::string> seen;
    auto act = [&seen](std::string tag) { return [&seen, tag] { seen.push_back(tag); }; };
    auto text = [&seen](std::string tag) {
        return [&seen, tag](const std::string& p) { seen.push_back(tag + ":" + p); };
    };
    sdk().OnSplashAdFinish(act("splash"));
    sdk().OnAgreeAndEnter(act("enter"));
    sdk().OnAgreeAlready(act("already"));
    sdk().OnRefuseAndExist(act("refuse"));
    // The order of the two arguments matters: the first goes to OnIpSucess and the second to
    // OnIpForbid.
    sdk().SetIpCountryCallBack(act("ipOk"), act("ipForbid"));
    sdk().SetOnGetCoinfig(text("config"));
    sdk().OnYSDKLoginSuccess(act("ysdk"));
    sdk().RequestSMId(text("sm"));
    sdk().WxLogin(text("wx"));
    mono->OnSplashAdFinish();
    mono->OnAgreeAndEnter();
    mono->OnAgreeAlready();
    mono->OnRefuseAndExist();
    mono->OnIpSucess();
    mono->OnIpForbid();
    mono->OnGetConfigCall("c");
    mono->OnYSDKLogin();
    mono->OnGetSMId("s");
    mono->OnGetWechatCode("w");
    EXPECT_EQ(seen, (std::vector<std::string>{"splash", "enter", "already", "refuse", "ipOk",
                                              "ipForbid", "config:c", "ysdk", "sm:s", "wx:w"}));
}

TEST_F(SdkMgrTest, StoringCallbacksWithoutReceiverFails) {
    // Init comes first so that the missing receiver is the only possible cause. A call before Init
    // throws a logic_error, which would not satisfy the runtime_error expected below.
    InitSdk();
    engine->Destroy(receiverObject);
    engine->Tick(0.02);
    EXPECT_THROW(sdk().OnAgreeAndEnter([] {}), std::runtime_error);
    EXPECT_THROW(sdk().WxLogin(nullptr), std::runtime_error);
    // Since storing fails first, Java never starts a login whose code nobody could receive.
    // Calling first and storing later would leave a count of 1.
    EXPECT_EQ(fake->CountOf("wxLogin"), 0u) << "the callback is stored before the call";
}

TEST_F(SdkMgrTest, WechatCodeReachesTheCallbackButNotTheLog) {
    InitSdk();
    // The fake sends the code from inside the wxLogin call, yet the callback runs only at the tick
    // below, when the engine delivers messages.
    fake->AnswerWith("wxLogin", [this](const JavaArgs&) -> JavaValue {
        fake->SendMessage("onGetWechatCode", "wx-secret-0451");
        return std::monostate{};
    });
    std::vector<std::string> codes;
    sdk().WxLogin([&](const std::string& c) { codes.push_back(c); });
    engine->Tick(0.02);
    EXPECT_EQ(codes, std::vector<std::string>{"wx-secret-0451"});
    // The log notes that a code arrived, and the check after it makes sure the code itself is in
    // no line.
    EXPECT_TRUE(log->Contains("WeChatCocde 回调获取的值 ="));
    EXPECT_FALSE(log->ContainsSubstring("wx-secret-0451"));
}

// ---- device id and client record ----

const std::regex kLocalId(R"(_deviceId_\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)");

// The first call makes the id and stores it under "_deviceId"; later calls must read it back,
// since an id made anew would carry the current time. It works without Init, so an id is available
// before the Java helper exists.
TEST_F(SdkMgrTest, FirstLaunchDeviceIdIsMadeFromTheDateTimeAndPersists) {
    std::string first = sdk().GetDeviceId();
    EXPECT_TRUE(std::regex_match(first, kLocalId)) << first;
    EXPECT_EQ(engine->preferences().GetString("_deviceId"), first);
    EXPECT_EQ(sdk().GetDeviceId(), first);
    // Checked before the restart, because StartEngine replaces the fake and its record of calls.
    EXPECT_TRUE(fake->calls().empty()) << "no Java call";

    // The engine and the bridge state are new here, so the id can only have come through the
    // persistent directory.
    StartEngine();  // a later launch over the same persistent directory
    EXPECT_EQ(sdk().GetDeviceId(), first);
}

// A stored id need not have the date form: whatever is there is returned, without a check or a new
// id.
TEST_F(SdkMgrTest, StoredPreferenceIsUsedAsIs) {
    engine->preferences().SetString("_deviceId", "stored-id");
    EXPECT_EQ(sdk().GetDeviceId(), "stored-id");
}

// Two sources with a fixed order: the device_id of a fetched client record comes before the stored
// preference. The preference keeps the local id, so a launch that has not fetched the record falls
// back to it.
TEST_F(SdkMgrTest, ClientRecordDeviceIdWinsAndIsNotStored) {
    std::string local = sdk().GetDeviceId();
    InitSdk();
    fake->Answer("getClientInfo", Text(R"({"device_id":"java-id","channel_name":"c"})"));
    // The record has to be fetched explicitly before its id can win.
    auto info = sdk().GetClientInfo();
    EXPECT_EQ(sdk().GetDeviceId(), "java-id");
    EXPECT_EQ(engine->preferences().GetString("_deviceId"), local);
    EXPECT_EQ(info->channel_name, "c");
}

TEST_F(SdkMgrTest, EmptyOrAbsentClientDeviceIdFallsBackToThePreference) {
    for (const char* answer : {R"({"device_id":""})", R"({})", R"({"device_id":null})"}) {
        // A client record is kept once fetched, so each answer needs a fresh start; otherwise the
        // later answers would never be asked for. The preference is set after the restart because
        // it is reached through the new engine.
        StartEngine();
        engine->preferences().SetString("_deviceId", "pref-id");
        InitSdk();
        fake->Answer("getClientInfo", Text(answer));
        sdk().GetClientInfo();
        EXPECT_EQ(sdk().GetDeviceId(), "pref-id") << answer;
    }
}

TEST_F(SdkMgrTest, SecondGetClientInfoMakesNoCallAndSharesTheRecord) {
    InitSdk();
    fake->Answer("getClientInfo", Text(R"({"session_id":"s1","network_type":3})"));
    auto a = sdk().GetClientInfo();
    // This answer is a trap: "s2" would show in b if the bridge asked Java a second time.
    fake->Answer("getClientInfo", Text(R"({"session_id":"s2"})"));
    auto b = sdk().GetClientInfo();
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->session_id, "s1");
    EXPECT_EQ(b->network_type, 3);
    EXPECT_EQ(fake->CountOf("getClientInfo"), 1u);
}

// Valid JSON is not enough, the answer must be an object: an array or a quoted text is refused
// like broken JSON. The message names the Java method and quotes the answer, with "(null)"
// standing for an absent one.
TEST_F(SdkMgrTest, ClientInfoAnswerThatIsNotAnObjectIsAnErrorCarryingTheAnswer) {
    InitSdk();
    for (const Text& answer :
         {Text("[1,2]"), Text("\"text\""), Text("not json"), Text(""), Text(std::nullopt)}) {
        fake->Answer("getClientInfo", answer);
        try {
            sdk().GetClientInfo();
            // Records the failure without leaving the test, so the remaining answers are still
            // tried.
            ADD_FAILURE() << answer.value_or("(null)");
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr("getClientInfo"));
            EXPECT_THAT(e.what(), ::testing::HasSubstr(answer.value_or("(null)")));
        }
    }
    // Nothing was cached: a good answer later works.
    fake->Answer("getClientInfo", Text(R"({"device_id":"d"})"));
    // Had a failed attempt left a record behind, this would return it instead of asking again, and
    // "d" would not appear.
    EXPECT_EQ(sdk().GetClientInfo()->device_id, "d");
}

}  // namespace
