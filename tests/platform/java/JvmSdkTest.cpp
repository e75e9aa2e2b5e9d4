// The bridge core and receiver against the desktop Java side in a real JVM.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "JvmWorld.h"
#include "ShellTest.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/json/Value.h"
#include "sdk/SdkContext.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

namespace {

namespace fs = std::filesystem;
using plat::java::JavaError;
using SDK::SdkMgr;
using Text = std::optional<std::string>;

// A file that can't be opened gives an empty string, not an error, so callers can't tell a missing
// file from an empty one.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits on newlines and drops them. A last line without a newline still counts, and a missing
// file gives an empty vector, so a size check on the result also covers the file's existence.
std::vector<std::string> ReadLines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The date is in the machine's local time zone. Ten characters and the terminating NUL fit the
// 16-byte buffer.
std::string Today() {
    std::time_t now = std::time(nullptr);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", std::localtime(&now));
    return buf;
}

// One app start: an engine with the receiver, the bridge on the real JVM, the
// helper object created over `dataDir`.
class JvmSdkTest : public ShellTest {
protected:
    // Each test gets a new data directory, so consent, identity and reports from one test can't
    // affect another. The JVM world is reached through a shared accessor and is not created here.
    void SetUp() override {
        world = &jvmtest::JvmWorld::Get();
        dataDir = world->NewDataDir();
    }
    void TearDown() override {
        world->Configure(dataDir);  // leave the default consent mode behind
    }

    // Creates the engine and the helper object and returns the consent answer
    // delivered at the next frame.
    // `receiver` is `before`'s chance to set the receiver's fields before any
    // message can arrive.
    std::vector<std::string> StartApp(const std::string& consent = "",
                                      const std::function<void(SDK::SdkMono&)>& before = {}) {
        SDK::SdkContext::Process().Reset();
        // The old engine has to go before the new one is built. Assigning the make_unique result
        // alone would construct the new engine first and leave two alive for a moment.
        engine.reset();
        plat::engine::EngineConfig cfg;
        // The path hangs off dataDir, so calling StartApp twice without changing dataDir acts as a
        // restart over the same data, while a new dataDir acts as a fresh install.
        cfg.persistentDataPath = (dataDir / "persistent").string();
        engine = std::make_unique<plat::engine::Engine>(std::move(cfg));
        auto* receiver = engine->CreateObject("Receiver")->AddComponent<SDK::SdkMono>();
        if (before) before(*receiver);
        // The data directory and consent mode must be in place before Init creates the helper
        // object. An unknown mode comes out of Init as a JavaError, and then nothing below it in
        // this method runs.
        world->Configure(dataDir, consent);
        SdkMgr::SetBackend(world->bridgePtr());
        auto& sdk = SdkMgr::Instance();
        sdk.Init();
        // Clearing here keeps an earlier start's answer out of the result. The handlers can be set
        // after Init because the messages it causes wait in the engine until a Tick delivers them.
        answers.clear();
        sdk.OnAgreeAlready([this] { answers.push_back("onAgreeAlready"); });
        sdk.OnRefuseAndExist([this] { answers.push_back("onRefuseAndExist"); });
        sdk.OnAgreeAndEnter([this] { answers.push_back("onAgreeAndEnter"); });
        engine->Tick(0.02);
        // The second frame gives a late or repeated answer the chance to arrive. It would then be
        // in the returned vector and fail the callers' exact comparisons.
        engine->Tick(0.02);
        return answers;
    }

    // Replaces the whole file, so settings from an earlier call don't add up. The temporary stream
    // closes at the end of the statement, so the text is on disk before a following StartApp.
    void WriteDesktopConfig(const std::string& json) {
        std::ofstream(dataDir / "desktop.json") << json;
    }

    // Not owned; it points at the object JvmWorld::Get() hands out.
    jvmtest::JvmWorld* world = nullptr;
    // Stands for one installation. Tests assign a new directory to it to get a first run again.
    fs::path dataDir;
    // Stays alive after StartApp returns, so tests can call Tick on it to receive the messages
    // their own calls cause.
    std::unique_ptr<plat::engine::Engine> engine;
    // Names of the consent callbacks in the order they fired since the last start. The handlers
    // stay registered, so an answer that comes after StartApp has returned is added too.
    std::vector<std::string> answers;
};

// The first start finds no consent and records it in consent.json; the second finds the record and
// answers differently. The third shows that the "already" answer leaves the record usable.
TEST_F(JvmSdkTest, FirstRunAgreesAndRecordsItSecondRunOverTheSameDataIsAgreedAlready) {
    EXPECT_EQ(StartApp(), std::vector<std::string>{"onAgreeAndEnter"});
    EXPECT_TRUE(fs::exists(dataDir / "consent.json"));
    EXPECT_EQ(StartApp(), std::vector<std::string>{"onAgreeAlready"});
    EXPECT_EQ(StartApp(), std::vector<std::string>{"onAgreeAlready"});
}

// One row of the consent table. Consent can come from the property, from desktop.json or from an
// earlier start, and the rows pin which source wins when they disagree.
struct ConsentCase {
    std::string name;
    std::string desktopJson;  // empty: no file
    std::string property;
    // When true, a start in the default mode runs first over the same directory and leaves a
    // recorded consent behind.
    bool agreedBefore;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ConsentCase. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const ConsentCase& c, std::ostream* os) {
    *os << c.name;
}

// JvmSdkTest already brings in the test base class, so the parameter comes through
// WithParamInterface; TestWithParam would add a second ::testing::Test base.
class JvmConsentTest : public JvmSdkTest, public ::testing::WithParamInterface<ConsentCase> {};

TEST_P(JvmConsentTest, OneAnswerPerStart) {
    const auto& c = GetParam();
    // This start runs before desktop.json is written, so the row's own settings can't change it.
    // The assertion ends the test if the earlier consent could not be set up.
    if (c.agreedBefore) {
        ASSERT_EQ(StartApp(), std::vector<std::string>{"onAgreeAndEnter"});
    }
    if (!c.desktopJson.empty()) WriteDesktopConfig(c.desktopJson);
    EXPECT_EQ(StartApp(c.property), std::vector<std::string>{c.expected});
    // With an earlier consent the file exists already from the first start, so its absence can be
    // demanded only of rows without one.
    if (c.expected == "onRefuseAndExist" && !c.agreedBefore) {
        EXPECT_FALSE(fs::exists(dataDir / "consent.json")) << "a refusal records no consent";
    }
}

// In PropertyOverridesFile, for example, the file says refuse and the property says agree, and the
// start agrees. In RefusalWinsOverEarlierConsent the first start records consent, yet the second,
// with refuse, still answers onRefuseAndExist. The names become part of the test names, so they
// must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, JvmConsentTest,
    ::testing::Values(
        ConsentCase{"PropertyRefuses", "", "refuse", false, "onRefuseAndExist"},
        ConsentCase{"RefusalWinsOverEarlierConsent", "", "refuse", true, "onRefuseAndExist"},
        ConsentCase{"FileRefuses", R"({"consent":"refuse"})", "", false, "onRefuseAndExist"},
        ConsentCase{"PropertyOverridesFile", R"({"consent":"refuse"})", "agree", false,
                    "onAgreeAndEnter"},
        ConsentCase{"AskWithEarlierConsentDoesNotPrompt", "", "ask", true, "onAgreeAlready"}),
    [](const auto& info) { return info.param.name; });

// The VM's warm-up must leave the consent to the helper object: no message,
// nothing recorded, and a later first start still agrees now, once.
TEST_F(JvmSdkTest, WarmUpSendsNoMessageAndWritesNothingInTheDataDirectory) {
    // A complete start comes first so that an engine, a receiver and the consent handlers are
    // live. A message sent by the warm-up would then land in answers and be noticed.
    ASSERT_EQ(StartApp(), std::vector<std::string>{"onAgreeAndEnter"});
    const std::string recorded = ReadText(dataDir / "consent.json");
    const fs::path fresh = world->NewDataDir();
    // Mode "agree" over an empty directory is the case in which a real start would send an answer
    // and write consent.json, so either side effect of the warm-up would show.
    world->Configure(fresh, "agree");
    world->bridge().WarmUp("com.android.UnityInteractHelper");
    engine->Tick(0.02);
    engine->Tick(0.02);
    EXPECT_EQ(answers, std::vector<std::string>{"onAgreeAndEnter"});
    EXPECT_TRUE(fs::is_empty(fresh));
    EXPECT_EQ(ReadText(dataDir / "consent.json"), recorded);
    // Starting over the directory the warm-up saw must still count as a first run. Had consent
    // been stored there, the answer would be onAgreeAlready.
    dataDir = fresh;
    EXPECT_EQ(StartApp(), std::vector<std::string>{"onAgreeAndEnter"});
}

// A settings fault is the helper object's to report, where it always was.
TEST_F(JvmSdkTest, WarmUpWithAMissingSettingsFileDoesNotThrowInitStillFails) {
    world->Configure(dataDir);
    // Set after Configure so that the missing path is the value in force for both calls below.
    world->bridge().SetSystemProperty("shell.settings", (dataDir / "missing.json").string());
    EXPECT_NO_THROW(world->bridge().WarmUp("com.android.UnityInteractHelper"));
    EXPECT_TRUE(fs::is_empty(dataDir));
    EXPECT_THROW(world->bridge().NewObject("com.android.UnityInteractHelper"), JavaError);
}

// The exception has to pass through StartApp to the test unchanged. The message must contain the
// rejected value, so a failure for some other reason does not satisfy the check.
TEST_F(JvmSdkTest, UnknownConsentModeFailsInitWithTheJavaMessage) {
    try {
        StartApp("maybe");
        FAIL() << "Init did not fail";
    } catch (const JavaError& e) {
        EXPECT_EQ(e.className(), "com.android.UnityInteractHelper");
        EXPECT_NE(e.javaMessage().find("maybe"), std::string::npos) << e.javaMessage();
    }
}

// The capture is created before StartApp because the lines of interest are logged during it.
TEST_F(JvmSdkTest, InitLogsTheJavaObject) {
    plat::engine::ScopedLogCapture log;
    StartApp();
    auto lines = log->Messages();
    auto it = std::find(lines.begin(), lines.end(), "mAndroidJavaObject");
    // Both assertions guard the dereference below: the label must be found, and another entry must
    // follow it.
    ASSERT_NE(it, lines.end());
    ASSERT_NE(it + 1, lines.end());
    EXPECT_EQ(*(it + 1), "UnityInteractHelper(desktop, data " + dataDir.string() + ")");
}

// The handler is set after CloseSplash and still gets the flags, because they are delivered at the
// next Tick. The key "unknown" must not appear in the result.
TEST_F(JvmSdkTest, RemoteFlagsArriveAfterTheSplashClosesAndGetConfigAnswersTheSame) {
    WriteDesktopConfig(R"({"remote_config":{"ysdk_flag":true,"forbid_pai":true,"unknown":true}})");
    StartApp();
    auto& sdk = SdkMgr::Instance();
    std::vector<std::string> configs;
    sdk.CloseSplash();
    sdk.SetOnGetCoinfig([&](const std::string& p) { configs.push_back(p); });
    engine->Tick(0.02);
    ASSERT_EQ(configs.size(), 1u);
    auto flags = plat::json::FromJson<SdkMgr::ConfmeData>(configs[0]);
    EXPECT_TRUE(flags.ysdk_flag);
    EXPECT_TRUE(flags.forbid_pai);
    EXPECT_FALSE(flags.forbid_red_envelope);
    EXPECT_FALSE(flags.ck_flag);
    EXPECT_EQ(sdk.GetConfig(), configs[0]);
    // Pins the exact text: the flags come in a fixed order and those not configured are written as
    // false, so just forbid_pai and ysdk_flag are true here.
    EXPECT_EQ(
        configs[0],
        R"({"ck_flag":false,"tly_flag":false,"forbid_red_envelope":false,"forbid_used":false,)"
        R"("ok_spin_flag":false,"dir_flag":false,"recog_ire":false,"recog_tf":false,)"
        R"("forbid_pai":true,"ysdk_flag":true})");
}

// Both messages arrive within one frame, so this checks their order in the queue and not the
// timing between frames.
TEST_F(JvmSdkTest, TheSplashEndsBeforeTheFlagsArrive) {
    StartApp();
    auto& sdk = SdkMgr::Instance();
    std::vector<std::string> seen;
    sdk.OnSplashAdFinish([&] { seen.push_back("onSplashAdFinish"); });
    sdk.SetOnGetCoinfig([&](const std::string&) { seen.push_back("onGetConfig"); });
    sdk.CloseSplash();
    engine->Tick(0.02);
    EXPECT_EQ(seen, (std::vector<std::string>{"onSplashAdFinish", "onGetConfig"}));
}

// The terminal prompt's p and u are the consent dialog's two links: each sends
// its message and the question stays open until y.
TEST_F(JvmSdkTest, TheConsentPromptsLinksSendTheirMessagesBeforeTheAnswer) {
    std::vector<std::string> seen;
    // The input is queued before the app starts, so it is waiting when the prompt reads. Traced: p
    // opens privacy, u the user rules, x sends nothing, P counts as p, and y agrees.
    world->bridge()
        .NewObject("com.kavri.shell.probe.BridgeProbe")
        ->Call<void>("feedStdin", {std::string("puxPy")});
    // These two handlers go onto the receiver before Init, as the link messages may arrive during
    // StartApp's own frames.
    StartApp("ask", [&](SDK::SdkMono& receiver) {
        receiver.OnClickPrivacy = [&] { seen.push_back("onClickPrivacy"); };
        receiver.OnClickUserRule = [&] { seen.push_back("onClickUserRule"); };
    });
    // The answer may come later than StartApp's two frames, so this polls for up to 500 × 10 ms,
    // about five seconds, and stops at the first answer.
    for (int frame = 0; frame < 500 && answers.empty(); ++frame) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        engine->Tick(0.02);
    }
    EXPECT_EQ(answers, (std::vector<std::string>{"onAgreeAndEnter"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"onClickPrivacy", "onClickUserRule",
                                              "onClickPrivacy"}));
}

// On the HS channel a login also answers with the channel's token (the one
// Get_HSToken hands out); elsewhere it does not.
TEST_F(JvmSdkTest, ALoginOnTheHsChannelSendsTheHsToken) {
    // Each pass uses its own directory and a complete start, so the channel setting of one can't
    // carry over to the other.
    for (bool hs : {false, true}) {
        SCOPED_TRACE(hs ? "HS channel" : "other channel");
        dataDir = world->NewDataDir();
        WriteDesktopConfig(hs ? R"({"hs_channel":true})" : "{}");
        StartApp();
        auto& sdk = SdkMgr::Instance();
        plat::engine::ScopedLogCapture log;
        int logins = 0;
        sdk.OnYSDKLoginSuccess([&] { ++logins; });
        sdk.YsdkLogin();
        // The second login kind. It must not raise logins, which stays at 1, but on the HS channel
        // it sends the token once more, hence the expected 2.
        sdk.WxLogin([](const std::string&) {});
        engine->Tick(0.02);
        EXPECT_EQ(logins, 1);
        size_t tokens = 0;
        for (const auto& line : log->Messages())
            tokens += line.find("HSToken 回调获取的值 =") != std::string::npos;
        EXPECT_EQ(tokens, hs ? 2u : 0u);
        auto token = sdk.Get_HSToken();
        // An empty token would be found in every log line by the search below, so the token must
        // be non-empty for that check to mean anything.
        ASSERT_TRUE(token && !token->empty());
        for (const auto& line : log->Messages()) EXPECT_EQ(line.find(*token), std::string::npos);
    }
}

// The fresh data directory has no desktop.json, so this covers the defaults and not a file with
// the flags left out.
TEST_F(JvmSdkTest, RemoteFlagsDefaultToFalseWithoutAConfigFile) {
    StartApp();
    auto flags = plat::json::FromJson<SdkMgr::ConfmeData>(*SdkMgr::Instance().GetConfig());
    EXPECT_FALSE(flags.ysdk_flag || flags.forbid_pai || flags.forbid_red_envelope);
}

TEST_F(JvmSdkTest, ClientInfoComesFromSettingsAndKeepsTheDeviceIdAcrossStarts) {
    StartApp();
    auto info = SdkMgr::Instance().GetClientInfo();
    ASSERT_TRUE(info->device_id && !info->device_id->empty());
    EXPECT_EQ(info->channel_name, "test-channel");
    EXPECT_EQ(info->version_name, "2.3.4");
    EXPECT_EQ(info->package_name, "com.example.jvmtest");
    EXPECT_TRUE(info->os_name && !info->os_name->empty());
    EXPECT_EQ(SdkMgr::Instance().GetDeviceId(), *info->device_id);
    // Copied before the restart so that the values of the first start can be compared with those
    // of the second.
    std::string firstDevice = *info->device_id;
    std::string firstSession = info->session_id.value_or("");

    StartApp();
    auto again = SdkMgr::Instance().GetClientInfo();
    EXPECT_EQ(again->device_id, firstDevice);
    // If neither start had a session id, both sides would be the empty string and this would fail,
    // so it also demands that an id exists.
    EXPECT_NE(again->session_id.value_or(""), firstSession);
    EXPECT_EQ(SdkMgr::Instance().GetChannelName(), "test-channel");
    EXPECT_EQ(SdkMgr::Instance().GetVersionName(), "2.3.4");
    // Fits version 2.3.4 as 2 × 10000 + 3 × 100 + 4 = 20304.
    EXPECT_EQ(SdkMgr::Instance().GetVersionCode(), 20304);
}

TEST_F(JvmSdkTest, ShippedSettingsFileIsReadable) {
    auto settings = plat::json::Value::Parse(ReadText(SHELL_SETTINGS_FILE));
    StartApp();
    // StartApp configures the suite's own settings, so the shipped file is put in force afterwards
    // and a second helper object is created to read it. The helper behind SdkMgr is not used here.
    world->bridge().SetSystemProperty("shell.settings", SHELL_SETTINGS_FILE);
    auto helper = world->bridge().NewObject("com.android.UnityInteractHelper");
    // The expected name is read from the shipped file itself, so changing the channel there does
    // not break the test.
    EXPECT_EQ(helper->Call<Text>("getChannelName"),
              settings.At("desktop").At("channel_name").AsString());
    // The shipped key works for a round trip.
    auto sealed = helper->Call<Text>("getAesEncrypData", {"probe"});
    EXPECT_EQ(helper->Call<Text>("getAesDncrypData", {*sealed}), "probe");
}

// Independent vectors (Python's cryptography package and openssl dgst) for the
// suite's keys: the update server must produce and check exactly these.
constexpr const char* kGoldenPlain = R"({"data":{"url":"http://127.0.0.1/res","名":"值"}})";
// Used for decryption only. Encryption draws a new IV each time, so its output can't be compared
// with a fixed text.
constexpr const char* kGoldenCipher =
    "AAECAwQFBgcICQoLhh2gfGoVGQyTBHJorLmKD2ijI4o9nGV6RV7Ew8GbhV1xZfqd0sK6IvqqhaRciN2dQR90lTcE2vvSI"
    "s+QUp62n0kcYA==";
// The proof over route, time, nonce, device "golden-device", version 2.3.4, channel
// test-channel, the user ids and platform android (Python's hmac module).
constexpr const char* kGoldenNgisterSignedOut =
    "bcf41031b99f1417aa5a8c4ce837fea5249e0cc06fc52e1fde59d60da5129e1e";
// The other inputs are the same as for the signed-out proof, so the difference between the two
// shows that the user ids are covered.
constexpr const char* kGoldenNgisterSignedIn =  // user u-42, yid y-42
    "003862d0904868c901a6bdcb5a168e1212902d3c8c38e4f77f46a46d8527baa9";

TEST_F(JvmSdkTest, DecryptsTheGoldenCipherText) {
    StartApp();
    EXPECT_EQ(SdkMgr::Instance().GetDecryptData(kGoldenCipher), kGoldenPlain);
}

TEST_F(JvmSdkTest, EncryptionUsesAFreshIvAndRoundTrips) {
    StartApp();
    auto& sdk = SdkMgr::Instance();
    // Covers the empty text and multi-byte characters. Sizes count UTF-8 bytes, so the emoji
    // sample has 4 + 1 + 1 = 6.
    for (std::string plain : {std::string(""), std::string(kGoldenPlain), std::string("😀 x")}) {
        auto a = sdk.GetEncryptData(plain);
        auto b = sdk.GetEncryptData(plain);
        ASSERT_TRUE(a && b);
        EXPECT_NE(*a, *b) << "the IV is random";
        EXPECT_EQ(sdk.GetDecryptData(*a), plain);
        // Base64 of 12 + n + 16 bytes.
        size_t bytes = 12 + plain.size() + 16;
        // Integer division rounds up to whole groups of three bytes, four characters each. The
        // empty text gives 28 bytes, (28 + 2) / 3 = 10 groups, 40 characters.
        EXPECT_EQ(a->size(), (bytes + 2) / 3 * 4);
    }
}

TEST_F(JvmSdkTest, BadCipherTextIsAJavaErrorAtTheCaller) {
    StartApp();
    std::string tampered = kGoldenCipher;
    // Swaps in a different character that is still valid Base64, whatever stood there. Index 20
    // starts the sixth group of four, which is byte 15 and so beyond the 12 IV bytes; the failure
    // must come from the authentication tag.
    tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
    struct BadCase {
        std::string input;
        std::string fragment;
    };
    // Each input fails at a different stage: the tag check, the Base64 decoding and the length
    // check. The last one's 8 characters decode to 6 bytes, fewer than the 28 that even an empty
    // text needs.
    for (const auto& c :
         {BadCase{tampered, "AEADBadTagException"}, BadCase{"not base64 !", "not Base64"},
          BadCase{"AAECAwQF", "too short"}}) {
        try {
            SdkMgr::Instance().GetDecryptData(c.input);
            ADD_FAILURE() << c.input;
        } catch (const JavaError& e) {
            EXPECT_EQ(e.method(), "getAesDncrypData");
            EXPECT_NE(e.javaMessage().find(c.fragment), std::string::npos) << e.javaMessage();
        }
    }
}

TEST_F(JvmSdkTest, NgisterCoversTheClientRecordAndTheSignedInUser) {
    // Must be written before the start so that the helper takes this device id. A generated one
    // would change the proof on every run.
    std::ofstream(dataDir / "identity.json")
        << R"({"device_id":"golden-device","sm_id":"s","td_id":"t"})";
    StartApp();
    auto& sdk = SdkMgr::Instance();
    const char* nonce = "123e4567-e89b-42d3-a456-426614174000";
    EXPECT_EQ(sdk.GetNgister("/u3dupdate", 1700000000, nonce), kGoldenNgisterSignedOut);
    SDK::ADUserInfo user;
    user.user_id = "u-42";
    user.yid = "y-42";
    // The user ids take effect on the next call without a restart; the same route, time and nonce
    // now give the other proof.
    sdk.SetUserInfo(user);
    EXPECT_EQ(sdk.GetNgister("/u3dupdate", 1700000000, nonce), kGoldenNgisterSignedIn);
}

TEST_F(JvmSdkTest, MissingJavaMethodReachesTheCaller) {
    StartApp();
    try {
        // The name goes through to the helper object, so the error carries the helper's class and
        // the requested method, not those of the C++ wrapper.
        SdkMgr::Instance().UnityCallMessage("noSuchCall");
        FAIL() << "no throw";
    } catch (const JavaError& e) {
        EXPECT_EQ(e.className(), "com.android.UnityInteractHelper");
        EXPECT_EQ(e.method(), "noSuchCall");
        EXPECT_NE(e.javaMessage().find("NoSuchMethodError"), std::string::npos);
    }
}

TEST_F(JvmSdkTest, ReportsAreAppendedAsJsonLinesAndCountedByDate) {
    StartApp();
    auto& sdk = SdkMgr::Instance();
    // The date is taken before and after the reports. If midnight falls between them, the two may
    // be counted under different days, so the count of 2 is required only when both dates agree.
    std::string dayBefore = Today();
    sdk.ReportData("EnterGame", "EnterGame", "EnterGame");
    sdk.ReportData("GameProgress", "CheckVersion", "Begin");
    std::string dayAfter = Today();
    auto lines = ReadLines(dataDir / "analytics.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    auto second = plat::json::Value::Parse(lines[1]);
    EXPECT_EQ(second.At("eventName").AsString(), "GameProgress");
    EXPECT_EQ(second.At("params").AsArray().at(0).At("paramValue").AsString(), "Begin");
    EXPECT_TRUE(second.At("time").IsString());
    int32_t today = sdk.getActivityNumByDate(dayAfter);
    EXPECT_TRUE(today == 2 || dayBefore != dayAfter) << today;
    // A date without reports counts as zero and is not an error.
    EXPECT_EQ(sdk.getActivityNumByDate("1999-01-01"), 0);
}

TEST_F(JvmSdkTest, RewardedAdRunsItsWholeMessageSequence) {
    StartApp();
    std::vector<std::string> seen;
    // Builds a callback that copies its tag but refers to seen, so seen must live until the Tick
    // that runs the callbacks.
    auto rec = [&seen](std::string tag) {
        return [&seen, tag](const std::string&) { seen.push_back(tag); };
    };
    SdkMgr::Instance().showAd(rec("finish"), rec("error"), rec("close"), rec("open"), rec("info"));
    engine->Tick(0.02);
    // The callbacks are passed as finish, error, close, open, info, but this is the order in which
    // they fire. A successful ad must not call error.
    EXPECT_EQ(seen, (std::vector<std::string>{"open", "info", "finish", "close"}));
}

TEST_F(JvmSdkTest, AdWithoutFillSendsTheError) {
    // Written before StartApp so the setting is there when the helper object is created.
    WriteDesktopConfig(R"({"ad_result":"error"})");
    StartApp();
    std::vector<std::string> seen;
    auto rec = [&seen](std::string tag) {
        return [&seen, tag](const std::string&) { seen.push_back(tag); };
    };
    SdkMgr::Instance().showInterstitial(rec("finish"), rec("error"), rec("close"), rec("open"));
    engine->Tick(0.02);
    // The exact comparison also shows that an ad without fill sends no open, finish or close.
    EXPECT_EQ(seen, std::vector<std::string>{"error"});
}

TEST_F(JvmSdkTest, IpCheckPassesOrForbidsByDesktopConfig) {
    for (bool forbid : {false, true}) {
        // Both passes share one data directory; the second replaces the "{}" of the first, and the
        // restart picks it up.
        WriteDesktopConfig(forbid ? R"({"ip_forbid":true,"ip_region":"XX"})" : "{}");
        StartApp();
        plat::engine::ScopedLogCapture log;
        std::vector<std::string> seen;
        SdkMgr::Instance().SetIpCountryCallBack([&] { seen.push_back("ok"); },
                                                [&] { seen.push_back("forbid"); });
        SdkMgr::Instance().InitIpCountry();
        engine->Tick(0.02);
        EXPECT_EQ(seen, std::vector<std::string>{forbid ? "forbid" : "ok"});
        // The result line is expected in the log just when the check passes; a forbidden region
        // must leave it out.
        EXPECT_EQ(log->ContainsSubstring("initIpEnd:{"), !forbid);
    }
}

TEST_F(JvmSdkTest, WechatCodeAndHsTokenNeverReachTheLog) {
    StartApp();
    plat::engine::ScopedLogCapture log;
    auto& sdk = SdkMgr::Instance();
    std::vector<std::string> codes;
    sdk.WxLogin([&](const std::string& c) { codes.push_back(c); });
    engine->Tick(0.02);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].rfind("wx-", 0), 0u);
    // The length matters for the search below: a very short code could turn up in unrelated lines
    // by chance.
    EXPECT_GT(codes[0].size(), 10u);

    auto token = sdk.Get_HSToken();
    ASSERT_TRUE(token && token->size() >= 16);
    // Outside the HS channel a login sends no token, so the probe sends the real one as a message
    // to exercise the receiver's logging.
    world->bridge()
        .NewObject("com.kavri.shell.probe.BridgeProbe")
        ->Call<void>("sendHere", {"QelUnityManager", "onGetHSToken", *token});
    engine->Tick(0.02);

    // The labels prove that both callbacks ran and logged. Without them, the absence of the
    // secrets below would prove nothing.
    EXPECT_TRUE(log->Contains("WeChatCocde 回调获取的值 ="));
    EXPECT_TRUE(log->Contains("HSToken 回调获取的值 ="));
    for (const auto& line : log->Messages()) {
        EXPECT_EQ(line.find(codes[0]), std::string::npos) << line;
        EXPECT_EQ(line.find(*token), std::string::npos) << line;
    }
}

// Many calls here have no result to check. The test relies on a Java error, such as a missing
// method or a wrong signature, reaching C++ as an exception and failing it.
TEST_F(JvmSdkTest, EveryOtherCallOfTheTableIsAnsweredWithoutThrowing) {
    StartApp();
    auto& sdk = SdkMgr::Instance();
    EXPECT_GT(sdk.GetScreenWidth(), 0);
    EXPECT_GT(sdk.GetScreenHeight(), 0);
    // The result depends on the machine's network, so it is enough that the call returns.
    sdk.IsNetworkAvailable();
    EXPECT_FALSE(sdk.HasSafeArea());
    EXPECT_TRUE(sdk.GetRealCountry().has_value());
    sdk.SetServerIpCountry("BR");
    // The country set by the line above is the one reported back.
    EXPECT_EQ(sdk.GetCurrentCountry(), "BR");
    auto td = sdk.RequestTDId();
    EXPECT_TRUE(td && !td->empty());
    std::vector<std::string> sm;
    // The id comes back as a message, so sm stays empty until the Tick near the end.
    sdk.RequestSMId([&](const std::string& id) { sm.push_back(id); });
    bool ysdk = false;
    sdk.OnYSDKLoginSuccess([&] { ysdk = true; });
    sdk.YsdkLogin();
    sdk.ShowToast("hello");
    sdk.ShowCustomToast("");
    sdk.SetVibrator(30);
    sdk.CancelVibrator();
    sdk.ReportKeyBehavior();
    sdk.UnityLog("info", "message", "false");
    sdk.OnJump("http://127.0.0.1/x");
    sdk.InitQelParams(SDK::ParamData{});
    sdk.SetUserInfo(SDK::ADUserInfo{});
    sdk.InitOtherSDK();
    sdk.FinishActivity();
    sdk.OpenPrivacyDialog("Privacy", "http://127.0.0.1/p");
    sdk.OpenUserDialog("Terms", "http://127.0.0.1/u");
    sdk.OpenHelpCenter("Help", "http://127.0.0.1/h", SDK::KeFuInfo{});
    sdk.OpenRecord("Record", "http://127.0.0.1/r");
    sdk.OpenFullScreenURL("Full", "http://127.0.0.1/f");
    engine->Tick(0.02);
    EXPECT_TRUE(ysdk);
    // Guards the index below and also rejects a repeated answer.
    ASSERT_EQ(sm.size(), 1u);
    EXPECT_FALSE(sm[0].empty());
}

}  // namespace
