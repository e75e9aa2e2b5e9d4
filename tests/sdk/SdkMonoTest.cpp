// The message receiver: every message through the engine's delivery.
#include <gtest/gtest.h>

#include "SdkFixture.h"
#include "platform/engine/ComponentRegistry.h"

namespace {

using plat::engine::LogLevel;
using plat::java::JavaArgs;
using plat::java::JavaValue;
using SDK::SdkMono;

// Drives SdkMono by delivering named messages to it and checks three effects: which callback field
// runs and with what payload, which log lines appear, and which bridge calls the fake records.
// InitSdk runs before each test and makes the receiver available as mono; RecordAll can then fill
// its callback fields with closures that append to seen, so seen holds the invocation order. Two
// tables carry most cases, one row per message and one row per initIpEnd payload. The remaining
// tests cover naming, repeated messages, a callback replaced while it runs, and a token that must
// stay out of the log.
class SdkMonoTest : public sdktest::SdkFixture {
protected:
    void SetUp() override { InitSdk(); }

    // Every callback field records "<field>" or "<field>:<payload>".
    void RecordAll() {
        // Both helpers copy the tag into the closure they return, because the closures run after
        // RecordAll's locals are gone. Messages recorded through act leave a bare tag, so
        // onAgreeAndEnter with payload "ignored" still expects just "OnAgreeAndEnter".
        auto act = [this](std::string tag) { return [this, tag] { seen.push_back(tag); }; };
        auto text = [this](std::string tag) {
            return [this, tag](const std::string& p) { seen.push_back(tag + ":" + p); };
        };
        mono->OnVideoFinish = text("OnVideoFinish");
        mono->OnVideoError = text("OnVideoError");
        mono->OnVideoClose = text("OnVideoClose");
        mono->OnVideoOpensuccess = text("OnVideoOpensuccess");
        mono->OnGetAdInfo = text("OnGetAdInfo");
        mono->OnIpSucess = act("OnIpSucess");
        mono->OnIpForbid = act("OnIpForbid");
        mono->OnGetConfigCall = text("OnGetConfigCall");
        mono->onOrderCall = text("onOrderCall");
        mono->OnAgreeAndEnter = act("OnAgreeAndEnter");
        mono->OnAgreeAlready = act("OnAgreeAlready");
        mono->OnRefuseAndExist = act("OnRefuseAndExist");
        mono->OnClickPrivacy = act("OnClickPrivacy");
        mono->OnClickUserRule = act("OnClickUserRule");
        mono->OnGetWechatCode = text("OnGetWechatCode");
        mono->OnYSDKLogin = act("OnYSDKLogin");
        mono->OnGetSMId = text("OnGetSMId");
        mono->OnSplashAdFinish = act("OnSplashAdFinish");
    }

    std::vector<std::string> seen;
};

TEST_F(SdkMonoTest, CreationKeepsTheObjectAcrossScenesAndNamesIt) {
    EXPECT_EQ(receiverObject->name(), "QelUnityManager");
    EXPECT_TRUE(receiverObject->survivesSceneLoad());
    EXPECT_EQ(mono->ToString(), "QelUnityManager (SdkMono)");
}

// Attaching the component by its registered name must also rename its host: the object created as
// "FromScene" reports "QelUnityManager" afterwards.
TEST_F(SdkMonoTest, RegisteredTypeNameBuildsTheReceiver) {
    SdkMono::RegisterType();
    EXPECT_TRUE(plat::engine::ComponentRegistry::Has("SdkMono"));
    auto* object = engine->CreateObject("FromScene");
    ASSERT_NE(object->AddComponent("SdkMono"), nullptr);
    EXPECT_EQ(object->name(), "QelUnityManager");
}

struct MessageRow {
    std::string message;
    std::string payload;
    std::vector<std::string> logs;  // exact lines
    // Compared with each logged entry, so it has no effect in rows whose logs list is empty.
    LogLevel level;
    // Expected contents of seen in RecordAll's format; empty means that no callback may run, as
    // for onGetHSToken.
    std::vector<std::string> invoked;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageRow.
void PrintTo(const MessageRow& r, std::ostream* os) {
    *os << r.message;
}

class SdkMonoMessageTest : public SdkMonoTest, public ::testing::WithParamInterface<MessageRow> {};

// The callback fields are filled first, so comparing the whole of seen catches a message that
// triggers a wrong or a second callback as well as one that triggers none. Extra log lines fail in
// the same way.
TEST_P(SdkMonoMessageTest, LogsThenInvokesItsOwnCallbackOnly) {
    const auto& row = GetParam();
    RecordAll();
    log->Clear();
    Deliver(row.message, row.payload);
    EXPECT_EQ(seen, row.invoked);
    EXPECT_EQ(log->Messages(), row.logs);
    for (const auto& e : log->Entries()) EXPECT_EQ(e.level, row.level) << e.message;
}

// Logging must not depend on a callback being set, and an unset field has to be skipped rather
// than called.
TEST_P(SdkMonoMessageTest, WithoutCallbackOnlyLogs) {
    const auto& row = GetParam();
    if (row.message == "initIpEnd") GTEST_SKIP() << "has its own table";
    log->Clear();
    Deliver(row.message, row.payload);
    EXPECT_EQ(log->Messages(), row.logs);
    EXPECT_TRUE(fake->calls().empty());
}

// The message doubles as the test name suffix, so each row needs a distinct one made of letters,
// digits or underscores. Separators in the log lines differ by row (colon with or without a space,
// a space alone, a full-width colon) and are matched exactly. The two lines ending in "=" leave
// out the received code or token.
INSTANTIATE_TEST_SUITE_P(
    Table, SdkMonoMessageTest,
    ::testing::Values(
        MessageRow{"onVideoOpensuccess",
                   "x",
                   {"onVideoOpensuccess: x"},
                   LogLevel::Info,
                   {"OnVideoOpensuccess:x"}},
        MessageRow{"onVideoFinish", "x", {"onVideoFinish: x"}, LogLevel::Info, {"OnVideoFinish:x"}},
        MessageRow{"onVideoClose", "x", {"onVideoClose:x"}, LogLevel::Info, {"OnVideoClose:x"}},
        MessageRow{"onVideoError", "e", {"onVideoError:e"}, LogLevel::Info, {"OnVideoError:e"}},
        MessageRow{"onGetAdInfo",
                   R"({"cpm":"1"})",
                   {"onGetAdInfo：{\"cpm\":\"1\"}"},
                   LogLevel::Error,
                   {R"(OnGetAdInfo:{"cpm":"1"})"}},
        MessageRow{"onGetConfig", "{}", {"onGetConfig {}"}, LogLevel::Info, {"OnGetConfigCall:{}"}},
        MessageRow{"onAgreeAndEnter", "ignored", {}, LogLevel::Info, {"OnAgreeAndEnter"}},
        MessageRow{"onAgreeAlready", "", {}, LogLevel::Info, {"OnAgreeAlready"}},
        MessageRow{"onRefuseAndExist", "", {}, LogLevel::Info, {"OnRefuseAndExist"}},
        MessageRow{"onClickPrivacy", "", {}, LogLevel::Info, {"OnClickPrivacy"}},
        MessageRow{"onClickUserRule", "", {}, LogLevel::Info, {"OnClickUserRule"}},
        MessageRow{"onGetWechatCode",
                   "code-77",
                   {"WeChatCocde 回调获取的值 ="},
                   LogLevel::Info,
                   {"OnGetWechatCode:code-77"}},
        MessageRow{"onGetHSToken", "token-88", {"HSToken 回调获取的值 ="}, LogLevel::Info, {}},
        MessageRow{"onYSDKLoginSuccess", "", {}, LogLevel::Info, {"OnYSDKLogin"}},
        MessageRow{"getSMId", "sm-1", {}, LogLevel::Info, {"OnGetSMId:sm-1"}},
        MessageRow{"onSplashAdFinish", "", {}, LogLevel::Info, {"OnSplashAdFinish"}}),
    [](const auto& info) { return info.param.message; });

// Two sends before a single Tick must both reach the callback: equal messages are not merged, and
// the field stays set after it has run.
TEST_F(SdkMonoTest, RepeatedMessageInvokesTheCallbackAgain) {
    int n = 0;
    mono->OnAgreeAlready = [&n] { ++n; };
    fake->SendMessage("onAgreeAlready");
    fake->SendMessage("onAgreeAlready");
    engine->Tick(0.02);
    EXPECT_EQ(n, 2);
    Deliver("onAgreeAlready");
    EXPECT_EQ(n, 3);
}

// What the running callback may still reach after it stored its successor.
std::weak_ptr<int> g_capture;
// A global rather than a capture: the closure writes it after its own field was overwritten, when
// its captures are the very thing in doubt.
bool g_captureAliveAfterReplace = false;

// The third showAd argument ends up in OnVideoClose. While running, it calls showAd again, which
// overwrites that same field, so the receiver has to keep the running callable alive until it
// returns; otherwise state would be destroyed in the middle of the call.
TEST_F(SdkMonoTest, ACallbackThatStoresItsSuccessorThroughTheBridgeKeepsItsStateToTheEnd) {
    // The rewarded ad closes and the game asks for the next one at once.
    auto state = std::make_shared<int>(1);
    g_capture = state;
    g_captureAliveAfterReplace = false;
    sdk().showAd({}, {},
                 [state](const std::string&) {
                     // The callbacks passed here are empty, so the replacement leaves OnVideoClose
                     // unset, as checked after delivery.
                     SDK::SdkMgr::Instance().showAd({}, {}, {}, {}, {});
                     g_captureAliveAfterReplace = !g_capture.expired();
                 },
                 {}, {});
    // Drops the test's own reference, so that only the callback owns the integer. Otherwise the
    // check inside the callback would pass no matter what, and the weak pointer could not expire
    // at the end.
    state.reset();
    Deliver("onVideoClose", "closed");
    EXPECT_TRUE(g_captureAliveAfterReplace);
    EXPECT_EQ(fake->CountOf("showRewardVideoAd"), 2u);
    EXPECT_FALSE(mono->OnVideoClose);
    EXPECT_TRUE(g_capture.expired());  // the replaced callback is gone once it returned
}

TEST_F(SdkMonoTest, AdInfoIsAnErrorLineWithTheFullWidthColonEveryTime) {
    log->Clear();
    Deliver("onGetAdInfo", "a");
    Deliver("onGetAdInfo", "a");
    auto entries = log->Entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.level, LogLevel::Error);
        // The three escaped bytes are U+FF1A in UTF-8. The literal is split because a hex escape
        // swallows every hex digit that follows, and the payload "a" is one.
        EXPECT_EQ(e.message,
                  "onGetAdInfo\xEF\xBC\x9A"
                  "a");
    }
}

TEST_F(SdkMonoTest, HsTokenInvokesNothingAndIsNotLogged) {
    RecordAll();
    Deliver("onGetHSToken", "hs-secret-991");
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(log->ContainsSubstring("hs-secret-991"));
}

// ---- initIpEnd ----

struct IpRow {
    std::string name;
    std::string payload;
    // Whether OnIpForbid is assigned; without it a forbidden payload must end silently and not
    // fall through to OnIpSucess.
    bool forbidSet;
    bool sucessSet;
    std::vector<std::string> invoked;
    // Expects "initIpEnd:" plus the raw payload, which a pass writes even when OnIpSucess is
    // unset.
    bool logsPassLine;
    bool errorLine;
    bool startsOtherSdks;
};

void PrintTo(const IpRow& r, std::ostream* os) {
    *os << r.name;
}

class SdkMonoIpTest : public SdkMonoTest, public ::testing::WithParamInterface<IpRow> {};

TEST_P(SdkMonoIpTest, DecidesBetweenTheTwoCallbacks) {
    const auto& row = GetParam();
    if (row.forbidSet) mono->OnIpForbid = [this] { seen.push_back("forbid"); };
    if (row.sucessSet)
        mono->OnIpSucess = [this] {
            // The callback runs before the log line and before the other SDKs start.
            seen.push_back(log->ContainsSubstring("initIpEnd:") ? "late" : "sucess");
            // Each probe records "late" when the order is wrong, so a correct pass gives exactly
            // {"sucess", "first"}.
            seen.push_back(fake->CountOf("initOtherSDK") ? "late" : "first");
        };
    log->Clear();
    Deliver("initIpEnd", row.payload);
    EXPECT_EQ(seen, row.invoked);
    EXPECT_EQ(log->Contains("initIpEnd:" + row.payload), row.logsPassLine);
    bool error = false;
    for (const auto& e : log->Entries()) error |= e.level == LogLevel::Error;
    EXPECT_EQ(error, row.errorLine);
    EXPECT_EQ(fake->CountOf("initOtherSDK"), row.startsOtherSdks ? 1u : 0u);
    // Holds for the forbidden rows: a ban leaves no log line at any level.
    if (!row.logsPassLine && !row.errorLine) {
        EXPECT_TRUE(log->Messages().empty());
    }
}

// Three outcomes: true forbids; false or a missing key passes; anything that is not an object with
// a boolean flag logs an error, runs neither callback and starts nothing. In the last row the
// length 38 is 19 characters, the NUL and 18 more. Without it the string would end at the NUL,
// leaving a valid object that passes.
INSTANTIATE_TEST_SUITE_P(
    Table, SdkMonoIpTest,
    ::testing::Values(
        IpRow{"Forbidden",
              R"({"region":"CN","is_forbid":true})",
              true,
              true,
              {"forbid"},
              false,
              false,
              false},
        IpRow{"ForbiddenWithoutCallbackDoesNothing",
              R"({"is_forbid":true})",
              false,
              true,
              {},
              false,
              false,
              false},
        IpRow{"Passed",
              R"({"region":"BR","is_forbid":false})",
              true,
              true,
              {"sucess", "first"},
              true,
              false,
              true},
        IpRow{"PassedWithoutCallbackStillLogsAndStarts",
              R"({"is_forbid":false})",
              true,
              false,
              {},
              true,
              false,
              true},
        IpRow{"MissingKeyIsNotForbidden",
              R"({"region":"ID"})",
              true,
              true,
              {"sucess", "first"},
              true,
              false,
              true},
        IpRow{
            "EmptyObjectIsNotForbidden", "{}", true, true, {"sucess", "first"}, true, false, true},
        IpRow{"NotJson", "forbidden", true, true, {}, false, true, false},
        IpRow{"EmptyPayload", "", true, true, {}, false, true, false},
        IpRow{"Array", "[true]", true, true, {}, false, true, false},
        IpRow{"JsonText", R"("is_forbid")", true, true, {}, false, true, false},
        // A flag of another JSON type is no verdict either (no default on a guess).
        IpRow{"FlagAsText", R"({"is_forbid":"true"})", true, true, {}, false, true, false},
        IpRow{"FlagAsFalseText", R"({"is_forbid":"false"})", true, true, {}, false, true, false},
        IpRow{"FlagAsNumber", R"({"is_forbid":1})", true, true, {}, false, true, false},
        IpRow{"FlagAsZero", R"({"is_forbid":0})", true, true, {}, false, true, false},
        IpRow{"FlagAsYes", R"({"region":"CN","is_forbid":"yes"})", true, true, {}, false, true,
              false},
        IpRow{"FlagAsNull", R"({"is_forbid":null})", true, true, {}, false, true, false},
        IpRow{"FlagAsObject", R"({"is_forbid":{}})", true, true, {}, false, true, false},
        IpRow{"RepeatedFlagOneWrong", R"({"is_forbid":"x","is_forbid":false})", true, true, {},
              false, true, false},
        // Anything after the object (a raw NUL included) makes the text no JSON.
        IpRow{"SecondObjectAfterNul",
              std::string("{\"is_forbid\":false}\0{\"is_forbid\":true}", 38), true, true, {},
              false, true, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
