// The request builder: the query string fragment by fragment, the signature, the nonce,
// and a round trip through the reference server's signature check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "BuildSettings.h"
#include "ShellTest.h"
#include "SignedQuery.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "net/GameTools.h"
#include "net/NetUrl.h"
#include "platform/crypto/Digests.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/http/UrlEscape.h"
#include "platform/http/WebRequest.h"
#include "platform/json/Value.h"
#include "platform/testing/FakeJavaSide.h"
#include "platform/testing/ServerProcess.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "versioning/MD5Helper.h"

using Kavri::Url::NetUrl;
using neturltest::Field;
using neturltest::Fields;
using neturltest::Resigned;
using neturltest::SignOf;
using plat::http::ServerProcess;
using plat::http::WebRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// A fixed expiry keeps the signed text the same on each run. It equals the pinned clock of other
// tests plus the lifetime: 1700000000 + 300.
constexpr int64_t kEt = 1700000300;
// Has the version 4 form that NonceHasTheVersion4Form checks: a 4 opens the third group and an 8
// the fourth.
constexpr const char* kNonce = "0f8b7c2e-1a2b-4c3d-8e9f-0123456789ab";

// The desktop Java side's proof of a query: HMAC-SHA256 hex of "kavri-ngister-3\n" and
// each field (route, et, nonce, the query's values) as "<length>:<value>\n".
std::string Ngister(const std::string& key, const std::vector<std::string>& fields) {
    std::string msg = "kavri-ngister-3\n";
    // The length keeps neighbouring fields apart: "ab", "c" gives "2:ab" and "1:c", while "a",
    // "bc" gives "1:a" and "2:bc". It counts bytes, so an accented letter of two UTF-8 bytes
    // counts as 2.
    for (const auto& f : fields) msg += std::to_string(f.size()) + ":" + f + "\n";
    return plat::crypto::HmacSha256Hex(key, msg);
}

// Runs the builder against a scripted Java side. SetUp installs the backend but leaves the bridge
// uninitialised, because the client record differs by test; Bound, or the test itself, sets that
// answer and then calls Init.
class NetUrlTest : public ShellTest {
protected:
    void SetUp() override {
        // The random suffix keeps runs at the same time out of each other's folder, which TearDown
        // deletes whole.
        dir_ = fs::temp_directory_path() / ("neturl-" + std::to_string(std::random_device{}()));
        plat::engine::EngineConfig cfg;
        cfg.persistentDataPath = dir_.string();
        engine_ = std::make_unique<plat::engine::Engine>(std::move(cfg));
        engine_->CreateObject("Receiver")->AddComponent<SDK::SdkMono>();
        java_ = std::make_shared<plat::java::FakeJavaSide>();
        SDK::SdkMgr::SetBackend(java_);
        // Tests look for the RequestParameter line and also for its absence, and the absence would
        // mean little with logging off.
        Game::Debug::EnableLog = true;
        // Echoes route, expiry and nonce, so a test can write down the expected proof without a
        // key. The fourth argument, the list of values, is not echoed; tests read it from the
        // recorded calls.
        java_->AnswerWith("getNgister", [](const plat::java::JavaArgs& a) -> plat::java::JavaValue {
            return std::optional<std::string>("ng:" + a[0].text() + "|" + a[1].text() + "|" +
                                              a[2].text());
        });
        java_->Answer("getRealCountry", std::optional<std::string>("BR"));
    }
    void TearDown() override {
        // The engine goes first, as its persistent data path lies in the folder removed next.
        engine_.reset();
        fs::remove_all(dir_);
    }
    // A NetUrl bound to a client record made of this JSON.
    std::unique_ptr<NetUrl> Bound(const std::string& clientJson) {
        clientJson_ = clientJson;
        // The answer has to be in place before the two Init calls below: first the bridge, then
        // the NetUrl, which has no record until its own Init.
        java_->Answer("getClientInfo", std::optional<std::string>(clientJson));
        SDK::SdkMgr::Instance().Init();
        auto n = std::make_unique<NetUrl>();
        n->Init();
        return n;
    }
    // Fills all thirteen client fields. Their order differs from the query's on purpose of the
    // check: device_id is first here and twelfth in the query, so output that merely followed the
    // record would fail.
    static std::string FullClient() {
        return R"({"device_id":"dev-1","version_name":"1.0.2","channel_name":"desktop",)"
               R"("box_pkg_name":"box","ii":"ii1","idfa":"idfa1","oaid":"oaid1",)"
               R"("mac_addr":"m1","wifi_mac_addr":"w1","os_version":"12","phone_model":"Px",)"
               R"("phone_brand":"Gg","platform":"desktop"})";
    }

    fs::path dir_;
    std::string clientJson_;
    std::unique_ptr<plat::engine::Engine> engine_;
    std::shared_ptr<plat::java::FakeJavaSide> java_;
    plat::engine::ScopedLogCapture log_;
};

// Pins the order, separators and escaping of the whole string, so a new or moved parameter has to
// be changed here, in the proof's value list below and in the signature if it takes part there.
TEST_F(NetUrlTest, FullQueryInItsExactForm) {
    auto n = Bound(FullClient());
    n->SetPlayerInfo("u7", "y8");
    Game::GameDefine::resVersion = "1.0.3";
    Game::GameDefine::baseVersion = "1.0.2";
    // The signed text is route, version, channel, device id and expiry, each followed by a space,
    // then the nonce with the suffix joined straight on. Only these client values enter the
    // signature; the proof covers the rest.
    std::string sign = SignOf(std::string("/u3dupdate 1.0.2 desktop dev-1 1700000300 ") + kNonce +
                              std::string(BuildSettings::SignSuffix));
    // The signature and the proof are escaped like other values: a plus in the signature becomes
    // %2B, and the slash and bars of the echoed proof are encoded too.
    std::string expected =
        "version_name=1.0.2&channel_name=desktop&box_pkg_name=box&ii=ii1&idfa=idfa1"
        "&oaid=oaid1&mac_addr=m1&wifi_mac_addr=w1&os_version=12&phone_model=Px"
        "&phone_brand=Gg&device_id=dev-1&platform=desktop&user_id=u7&yid=y8"
        "&game_version=1.0.3&base_version=1.0.2&nonce_str=" +
        std::string(kNonce) + "&et=1700000300&sign=" + plat::http::EscapeDataString(sign) +
        "&ngister=" +
        plat::http::EscapeDataString(std::string("ng:/u3dupdate|1700000300|") + kNonce);
    EXPECT_EQ(n->BuildQuery("/u3dupdate", kEt, kNonce), expected);
    EXPECT_TRUE(log_->Contains("RequestParameter: " + expected));
    auto calls = java_->CallsOf("getNgister");
    // One query asks for one proof. The assert also stops the test before calls[0] is read from an
    // empty list.
    ASSERT_EQ(calls.size(), 1u);
    // The proof covers every value the query carries, in its order.
    EXPECT_EQ(calls[0].args,
              (plat::java::JavaArgs{"/u3dupdate", "1700000300", kNonce,
                                    R"(["1.0.2","desktop","box","ii1","idfa1","oaid1","m1","w1",)"
                                    R"("12","Px","Gg","dev-1","desktop","u7","y8","1.0.3","1.0.2"])"}));
}

// The list has seventeen places whatever the record holds, so a value left out of the query keeps
// its place as an empty string. Here version_name is "" at the front while the missing channel
// appears as "web".
TEST_F(NetUrlTest, TheProofTakesValuesAsTheQueryCarriesThem) {
    // Defaults applied, a value the query leaves out empty, ids absent before SetPlayerInfo.
    auto n = Bound(R"({"device_id":"dev-1","version_name":"","channel_name":"","platform":""})");
    n->BuildQuery("/r", kEt, kNonce);
    // The second build follows the same NetUrl after sign-in; only places fourteen and fifteen of
    // the list, user_id and yid, may differ between the two calls.
    n->SetPlayerInfo("u-1", "y-1");
    n->BuildQuery("/r", kEt, kNonce);
    auto calls = java_->CallsOf("getNgister");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args[3].text(), R"(["","web","","","","","","","","","","dev-1","android",)"
                                       R"("","","1.0.0.0","1.0.0.0"])");
    EXPECT_EQ(calls[1].args[3].text(), R"(["","web","","","","","","","","","","dev-1","android",)"
                                       R"("u-1","y-1","1.0.0.0","1.0.0.0"])");
}

// An empty version_name is dropped, and the first parameter written then keeps its leading "&".
// The ids behave differently: they are written even when empty.
TEST_F(NetUrlTest, EmptyAndAbsentValuesTakeTheirDefaults) {
    auto n = Bound(R"({"device_id":"dev-1","version_name":"","channel_name":"","platform":""})");
    std::string q = n->BuildQuery("/r", kEt, kNonce);
    EXPECT_THAT(q, StartsWith("&channel_name=web&device_id=dev-1&platform=android"
                              "&user_id=&yid=&game_version=1.0.0.0&base_version=1.0.0.0&"));
    // The signature takes the empty names as they are, not the query's defaults.
    EXPECT_EQ(Field(q, "sign"), SignOf(std::string("/r   dev-1 1700000300 ") + kNonce +
                                       std::string(BuildSettings::SignSuffix)));
}

// Contrasts with the empty strings above: a missing version_name signs as the word "null" and a
// null channel_name as "web", though the query begins the same in both cases.
TEST_F(NetUrlTest, NamesTheRecordLacksSignAsNullAndWeb) {
    auto n = Bound(R"({"device_id":"dev-1","channel_name":null})");
    std::string q = n->BuildQuery("/r", kEt, kNonce);
    EXPECT_THAT(q, StartsWith("&channel_name=web&device_id=dev-1&platform=android&"));
    EXPECT_EQ(Field(q, "sign"), SignOf(std::string("/r null web dev-1 1700000300 ") + kNonce +
                                       std::string(BuildSettings::SignSuffix)));
}

TEST_F(NetUrlTest, ValuesArePercentEncodedAndSignedRaw) {
    auto n = Bound(
        R"({"device_id":"dev 1&x=y","version_name":"1.0+b","phone_model":"Pixel 7 & Co=\u00e9"})");
    n->SetPlayerInfo("a&b", "c=d");
    std::string q = n->BuildQuery("/r", kEt, kNonce);
    // A bare plus would be read as a space by a form decoder, hence %2B.
    EXPECT_THAT(q, StartsWith("version_name=1.0%2Bb&channel_name=web"));
    EXPECT_THAT(q, HasSubstr("&phone_model=Pixel%207%20%26%20Co%3D%C3%A9&"));
    EXPECT_THAT(q, HasSubstr("&device_id=dev%201%26x%3Dy&"));
    EXPECT_THAT(q, HasSubstr("&user_id=a%26b&yid=c%3Dd&"));
    auto fields = Fields(q);
    // Four client values and platform's default make five with channel_name counted, then two ids,
    // two versions, nonce_str, et, sign and ngister. An unescaped "&" in a value would raise the
    // count.
    EXPECT_EQ(fields.size(), 13u);  // no value broke the shape
    EXPECT_EQ(Field(q, "phone_model"), "Pixel 7 & Co=\xC3\xA9");
    // The signature is made over "1.0+b" and "dev 1&x=y" as they are, so a checker has to decode
    // the query before it signs.
    EXPECT_EQ(Field(q, "sign"), SignOf(std::string("/r 1.0+b web dev 1&x=y 1700000300 ") + kNonce +
                                       std::string(BuildSettings::SignSuffix)));
}

// An MD5 digest has 128 bits; at six bits a character that takes 22 characters without padding.
TEST_F(NetUrlTest, SignatureIs22CharactersOfItsAlphabetAndMayHoldAPlus) {
    auto n = Bound(FullClient());
    const std::regex alphabet("^[A-Za-z0-9+_]{22}$");
    bool sawPlus = false;
    // Each expiry gives another signature, about 4400 characters in all from an alphabet of 64, so
    // a plus is to be expected. The inputs are fixed, so the outcome does not vary between runs.
    for (int i = 0; i < 200; ++i) {
        std::string sign = Field(n->BuildQuery("/r", kEt + i, kNonce), "sign");
        EXPECT_TRUE(std::regex_match(sign, alphabet)) << sign;
        sawPlus = sawPlus || sign.find('+') != std::string::npos;
    }
    EXPECT_TRUE(sawPlus);
}

TEST_F(NetUrlTest, TwoQueriesInTheSameSecondDiffer) {
    // Pinning the clock gives both queries the same expiry, which leaves the nonce as the one
    // input that differs.
    NetUrl::SetClockForTests([] { return int64_t{1700000000}; });
    auto n = Bound(FullClient());
    std::string a = n->GetCommonUrlData("/r"), b = n->GetCommonUrlData("/r");
    EXPECT_EQ(Field(a, "et"), "1700000300");
    EXPECT_EQ(Field(b, "et"), "1700000300");
    EXPECT_NE(Field(a, "nonce_str"), Field(b, "nonce_str"));
    EXPECT_NE(Field(a, "sign"), Field(b, "sign"));
    // A proof is asked for per query and not reused, since the nonce is part of it.
    EXPECT_EQ(java_->CountOf("getNgister"), 2u);
}

TEST_F(NetUrlTest, NonceHasTheVersion4Form) {
    std::set<char> variants;
    // Enough rounds to see each variant digit: with four equally likely digits, the chance of
    // missing one in 500 draws is negligible.
    for (int i = 0; i < 500; ++i) {
        std::string u = Kavri::Tools::GameTools::GenerateUUID();
        ASSERT_EQ(u.size(), 36u);
        for (int p : {8, 13, 18, 23}) EXPECT_EQ(u[p], '-') << u;
        EXPECT_EQ(u[14], '4') << u;
        // The digit after the third dash may be 8, 9, a or b, the variant that goes with version
        // 4.
        EXPECT_THAT(std::string("89ab"), HasSubstr(std::string(1, u[19]))) << u;
        variants.insert(u[19]);
        for (size_t p = 0; p < u.size(); ++p) {
            if (p == 8 || p == 13 || p == 18 || p == 23) continue;
            // The cast matters because std::isxdigit is undefined for negative char values.
            // Upper-case digits are refused as well.
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[p])) && !std::isupper(u[p]))
                << u;
        }
    }
    // A generator that fixed this digit to one valid value would pass the checks in the loop but
    // fail here.
    EXPECT_EQ(variants.size(), 4u);
}

// The nonce draws on the engine's generator, so equal seeds repeat it. A test that sets a seed and
// posts twice has to expect equal nonces.
TEST_F(NetUrlTest, NonceFollowsTheEnginesRandomSeed) {
    engine_->SetRandomSeed(42);
    std::string a = Kavri::Tools::GameTools::GenerateUUID();
    engine_->SetRandomSeed(42);
    EXPECT_EQ(Kavri::Tools::GameTools::GenerateUUID(), a);
}

// Without a record the builder falls back to unsigned addresses instead of failing, even when a
// signed one is asked for.
TEST_F(NetUrlTest, UrlShapesBeforeInit) {
    java_->Answer("getClientInfo", std::optional<std::string>(FullClient()));
    SDK::SdkMgr::Instance().Init();  // the bridge runs; this NetUrl has no record yet
    NetUrl n;
    EXPECT_EQ(n.GetUrl("/u3dupdate", true), Game::GameDefine::ServerURL() + "/u3dupdate");
    EXPECT_EQ(n.GetSignUrl("/u3dupdate", true), "/u3dupdate");
    EXPECT_EQ(n.GetCommonUrlData("/r"), "");
    // The query part is empty, but "?" and "&region=" are still written, which gives
    // "?&region=BR".
    EXPECT_EQ(n.GetRegionUrl("http://region", "/r"), "http://region/r?&region=BR");
    // The empty query is returned before the Java side is asked for a proof or the parameter line
    // is logged.
    EXPECT_EQ(java_->CountOf("getNgister"), 0u);
    EXPECT_FALSE(log_->ContainsSubstring("RequestParameter"));
}

TEST_F(NetUrlTest, UrlShapesAfterInit) {
    NetUrl::SetClockForTests([] { return int64_t{1700000000}; });
    auto n = Bound(FullClient());
    EXPECT_EQ(n->GetUrl("/r", false), Game::GameDefine::ServerURL() + "/r");
    EXPECT_EQ(n->GetSignUrl("/r", false), "/r");
    // The flag decides whether the query is appended; the two calls above pass false and get the
    // bare address although a record is bound.
    EXPECT_THAT(n->GetUrl("/r", true), StartsWith(Game::GameDefine::ServerURL() +
                                                  "/r?version_name=1.0.2&channel_name=desktop"));
    std::string region = n->GetRegionUrl("http://region", "/r");
    EXPECT_THAT(region, StartsWith("http://region/r?version_name=1.0.2&"));
    EXPECT_THAT(region, ::testing::EndsWith("&region=BR"));
    // The server is chosen at each call, so the switch takes effect on a NetUrl that is already
    // bound.
    Game::GameDefine::IsOnLine = false;
    EXPECT_THAT(n->GetUrl("/r", false), StartsWith(Game::GameDefine::ServerTestURL()));
}

TEST_F(NetUrlTest, AClockRefusalIsReadFromItsStatusAndBody) {
    struct Case {
        long status;
        std::string body;
        std::optional<int64_t> time;
    };
    // The time is returned only for status 403 with reason "clock" and an integer server_time. The
    // other rows each miss something: the reason, the status, a whole number, or a JSON object at
    // all; they yield no value and must not throw.
    for (const auto& c : std::vector<Case>{
             {403, R"({"code":403,"reason":"clock","server_time":1766600000})", 1766600000},
             {403, R"({"code":403,"reason":"refused"})", std::nullopt},
             {500, R"({"code":403,"reason":"clock","server_time":1766600000})", std::nullopt},
             {403, R"({"reason":"clock","server_time":"soon"})", std::nullopt},
             {403, R"({"reason":"clock","server_time":1.5})", std::nullopt},
             {403, "not json", std::nullopt},
             {403, "[1]", std::nullopt}})
        EXPECT_EQ(NetUrl::ServerTimeOfClockRefusal(c.status, c.body), c.time) << c.body;
}

TEST_F(NetUrlTest, TheCorrectedClockSignsEveryLaterQuery) {
    NetUrl::SetClockForTests([] { return int64_t{1000}; });
    // The correction is stored as a difference, 2200 - 1000 = 1200, so the corrected time goes on
    // moving with the clock.
    NetUrl::CorrectClock(2200);
    EXPECT_EQ(NetUrl::ClockOffset(), 1200);
    EXPECT_EQ(NetUrl::NowSeconds(), 2200);
    auto n = Bound(FullClient());
    // The NetUrl was made after the correction and still uses it, because the offset is static:
    // 2200 + 300 = 2500.
    EXPECT_EQ(Field(n->GetCommonUrlData("/u3dupdate"), "et"), "2500");
    NetUrl::ResetClockCorrectionForTests();
    // The reset drops the offset only; the test clock stays, so the time is 1000 again.
    EXPECT_EQ(NetUrl::NowSeconds(), 1000);
}

TEST_F(NetUrlTest, NgisterAnswerIsSentUnchangedOrEmpty) {
    auto n = Bound(FullClient());
    // Replaces the fixture's echo with an absent string. The parameter is still written, with
    // nothing after its "=".
    java_->Answer("getNgister", std::optional<std::string>());
    std::string q = n->BuildQuery("/r", kEt, kNonce);
    EXPECT_THAT(q, ::testing::EndsWith("&ngister="));
}

// ---- round trip through the reference server ----

class NetUrlServerTest : public NetUrlTest {
protected:
    // One server process serves the whole suite, which saves a start per test. Its log and its
    // used nonces therefore carry over from test to test, and each test needs new nonces.
    static void SetUpTestSuite() {
        server_ = std::make_unique<ServerProcess>();
        // The proof key comes from the build settings file, so the test holds no copy of it that
        // could drift.
        auto settings = plat::json::Parse([] {
            std::ifstream in(ServerProcess::BuildSettingsPath());
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }());
        key_ = settings.At("desktop").At("ngister_key").AsString();
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        // The base has to run first: it creates java_, and its echo answer is then replaced by a
        // real proof.
        NetUrlTest::SetUp();
        // As the desktop Java side: over route, et, nonce and the values the builder passes.
        java_->AnswerWith("getNgister", [](const plat::java::JavaArgs& a) -> plat::java::JavaValue {
            std::vector<std::string> fields = {a[0].text(), a[1].text(), a[2].text()};
            // The values arrive as one JSON array in the fourth argument and are spread into
            // separate fields after route, expiry and nonce, so their order decides the proof.
            const plat::json::Value values = plat::json::Parse(a.at(3).text());
            for (const auto& v : values.AsArray()) fields.push_back(v.AsString());
            // key_ needs no capture because it is a static member.
            return std::optional<std::string>(Ngister(key_, fields));
        });
    }
    // Gives the same ids to the query builder and to the bridge, as a game does at sign-in.
    void SignIn(NetUrl& n, const std::string& uid, const std::string& yid) {
        n.SetPlayerInfo(uid, yid);
        SDK::ADUserInfo user;
        user.user_id = uid;
        user.yid = yid;
        SDK::SdkMgr::Instance().SetUserInfo(user);
    }
    // POSTs the signed URL (as the version query does) and returns the request.
    std::shared_ptr<WebRequest> Post(const std::string& url) {
        auto r = WebRequest::Post(url);
        r->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        r->SendWebRequest();
        // The request advances as the engine ticks, so the wait has to drive the engine. EXPECT is
        // used because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(ServerProcess::TickUntil(*engine_, [&] { return r->isDone(); }));
        return r;
    }
    static inline std::unique_ptr<ServerProcess> server_;
    static inline std::string key_;
};

TEST_F(NetUrlServerTest, SignedQueryIsAcceptedOnBothRoutes) {
    auto n = Bound(FullClient());
    for (std::string prefix : {"", "/test"}) {
        // The signed route is "/u3dupdate" in both rounds; the "/test" prefix is put in front
        // afterwards and is no part of the signature.
        auto r = Post(server_->baseUrl() + prefix + n->GetSignUrl("/u3dupdate", true));
        ASSERT_EQ(r->result(), plat::http::Result::Success) << prefix << " " << r->text();
        auto answer = plat::json::Parse(r->text());
        EXPECT_EQ(answer.At("ecp").AsInt(), 0);
        EXPECT_EQ(answer.At("url").AsString(), server_->contentBase());
    }
}

TEST_F(NetUrlServerTest, OddValuesAndAPlusInTheSignatureSurviveTheTrip) {
    auto n = Bound(R"({"device_id":"dev 1&x=y","version_name":"1.0+b","channel_name":"",)"
                   R"("phone_model":"Pixel 7 & Co=\u00e9"})");
    SignIn(*n, "a&b", "c=d");
    int plusSigns = 0;
    // Stops after three signatures with a plus. About three in ten signatures hold one, so forty
    // tries are ample.
    for (int i = 0; i < 40 && plusSigns < 3; ++i) {
        std::string nonce = Kavri::Tools::GameTools::GenerateUUID();
        std::string q = n->BuildQuery("/u3dupdate", NetUrl::NowSeconds() + 300, nonce);
        // Posts without a plus are limited to rounds 0, 8, 16, 24 and 32, which keeps the number
        // of requests small but still covers the plain case.
        if (Field(q, "sign").find('+') == std::string::npos && i % 8 != 0) continue;
        plusSigns += Field(q, "sign").find('+') != std::string::npos;
        auto r = Post(server_->Url("/u3dupdate?" + q));
        EXPECT_EQ(r->result(), plat::http::Result::Success) << q << " -> " << r->text();
    }
    // Guards against a run in which no plus was ever sent and the loop proved nothing about it.
    EXPECT_GT(plusSigns, 0);
}

TEST_F(NetUrlServerTest, TamperedExpiredAndReplayedQueriesAreRefused) {
    auto n = Bound(FullClient());
    // Each case starts from a newly signed query with its own nonce, so a refusal cannot come from
    // the nonce having been used before.
    auto fresh = [&] { return n->GetSignUrl("/u3dupdate", true); };
    auto expectRefused = [&](const std::string& url, const std::string& reason) {
        auto r = Post(server_->baseUrl() + url);
        EXPECT_EQ(r->result(), plat::http::Result::ProtocolError) << url;
        EXPECT_EQ(r->responseCode(), 403) << url;
        // One reason on the wire; what failed is in the server's log.
        EXPECT_EQ(r->text(), R"({"code":403,"reason":"refused"})") << url;
        EXPECT_THAT(server_->Log(), HasSubstr(reason)) << url;
    };
    std::string url = fresh();
    // The device id is part of the signed text, so changing it is caught by the signature before
    // the proof matters.
    expectRefused(std::regex_replace(url, std::regex("device_id=dev-1"), "device_id=dev-2"),
                  "bad signature");
    url = fresh();
    expectRefused(std::regex_replace(url, std::regex("version_name=1.0.2"), "version_name=9.9"),
                  "bad signature");
    url = fresh();
    // The signature does not cover ngister, so it still holds and the proof is what fails. The
    // letter z is not a hex digit, which makes sure the text really changes; a hex digit might
    // equal the old one.
    expectRefused(std::regex_replace(url, std::regex("ngister=[0-9a-f]"), "ngister=z"),
                  "bad ngister");
    std::string nonce = Kavri::Tools::GameTools::GenerateUUID();
    // A query signed for another route does not pass on this one.
    expectRefused("/u3dupdate?" + n->GetCommonUrlData("/other"), "bad signature");
    // The nonce is signed as well, yet the reason logged is its form, so the form is checked ahead
    // of the signature.
    expectRefused("/u3dupdate?" + std::regex_replace(n->GetCommonUrlData("/u3dupdate"),
                                                     std::regex("nonce_str=[^&]*"),
                                                     "nonce_str=not-a-uuid"),
                  "nonce_str is not a version-4 UUID");

    url = fresh();
    auto first = Post(server_->baseUrl() + url);
    EXPECT_EQ(first->result(), plat::http::Result::Success) << first->text();
    // The same query again (a retry) gets the same answer; another query under its
    // nonce is a replay.
    auto again = Post(server_->baseUrl() + url);
    EXPECT_EQ(again->result(), plat::http::Result::Success) << again->text();
    EXPECT_EQ(again->text(), first->text());
    // (Properly signed: every value of a query is bound by its proof.)
    std::string query = url.substr(url.find('?') + 1);
    // Building anew with the expiry one second later gives a valid signature and proof for a
    // different query, which leaves the reused nonce as the only ground for refusal.
    expectRefused("/u3dupdate?" + n->BuildQuery("/u3dupdate", std::stoll(Field(query, "et")) + 1,
                                                Field(query, "nonce_str")),
                  "nonce already used");
}

TEST_F(NetUrlServerTest, EveryParameterOfTheQueryIsBoundByTheProof) {
    auto n = Bound(FullClient());
    SignIn(*n, "u7", "y8");
    // The control: re-signing an unchanged query is accepted.
    std::string q = n->GetCommonUrlData("/u3dupdate");
    // Shows that Resigned itself yields an acceptable query, so the refusals below come from the
    // changed values and not from the helper.
    auto same = Post(server_->Url("/u3dupdate?" + Resigned(q, "yid", "y8")));
    EXPECT_EQ(same->result(), plat::http::Result::Success) << same->text();
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"device_id", "dev-2"},
                                                          {"version_name", "9.9.9"},
                                                          {"channel_name", "other"},
                                                          {"user_id", "admin"},
                                                          {"yid", "y9"},
                                                          {"platform", "ios"},
                                                          {"game_version", "9.9.9"},
                                                          {"base_version", "0.0.1"},
                                                          {"box_pkg_name", "other"},
                                                          {"mac_addr", "m2"},
                                                          {"os_version", "99"}}) {
        // A new query for each round keeps the nonce unused. The signature is remade to fit the
        // changed value, so only the proof can give the change away.
        std::string changed = Resigned(n->GetCommonUrlData("/u3dupdate"), key, value);
        auto r = Post(server_->Url("/u3dupdate?" + changed));
        EXPECT_EQ(r->responseCode(), 403) << key << ": " << r->text();
    }
    EXPECT_THAT(server_->Log(), HasSubstr("bad ngister"));
}

// With 600 seconds of tolerance around a 300-second lifetime, an expiry passes from 600 seconds
// ago to 900 seconds ahead.
TEST_F(NetUrlServerTest, AnExpiryOutsideTheSkewWindowIsAClockRefusalWithTheServersTime) {
    auto n = Bound(FullClient());
    // The default window: 10 minutes on both sides of the 300-second lifetime.
    for (int64_t offset : {-590, +880}) {
        auto r = Post(server_->Url(
            "/u3dupdate?" + n->BuildQuery("/u3dupdate", NetUrl::NowSeconds() + offset,
                                          Kavri::Tools::GameTools::GenerateUUID())));
        EXPECT_EQ(r->result(), plat::http::Result::Success) << offset << ": " << r->text();
    }
    // Lie 20 seconds outside the limits, -600 and +900, for the same reason.
    for (int64_t offset : {-620, +920}) {
        int64_t before = NetUrl::NowSeconds();
        auto r = Post(server_->Url(
            "/u3dupdate?" + n->BuildQuery("/u3dupdate", NetUrl::NowSeconds() + offset,
                                          Kavri::Tools::GameTools::GenerateUUID())));
        EXPECT_EQ(r->responseCode(), 403) << offset;
        auto body = plat::json::Parse(r->text());
        EXPECT_EQ(body.At("reason").AsString(), "clock") << r->text();
        int64_t serverTime = body.At("server_time").AsInt();
        // The server's time has to fall between the moments before and after the request; one
        // second either way allows for rounding to whole seconds.
        EXPECT_GE(serverTime, before - 1);
        EXPECT_LE(serverTime, NetUrl::NowSeconds() + 1);
    }
}

// AES-128-GCM open of Base64(IV(12) | ciphertext | tag(16)), as the desktop Java side does.
std::string OpenSealed(const std::string& key, const std::string& b64) {
    std::vector<unsigned char> raw(b64.size());
    // EVP_DecodeBlock writes three bytes for four characters and counts padding as zero bytes, so
    // its result can be too long. "QQ==" returns 3 although it holds one byte.
    int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                            static_cast<int>(b64.size()));
    if (n < 0) throw std::runtime_error("not Base64");
    size_t pad =
        (!b64.empty() && b64.back() == '=') + (b64.size() > 1 && b64[b64.size() - 2] == '=');
    // Cuts off the bytes that stand for "=". Left in place, they would shift the tag, which is
    // located from the end.
    raw.resize(static_cast<size_t>(n) - pad);
    // 28 is the 12-byte IV plus the 16-byte tag. Exactly 28 is allowed and gives an empty text;
    // anything less would make the subtraction below wrap around.
    if (raw.size() < 28) throw std::runtime_error("too short");
    size_t ct = raw.size() - 28;
    std::string out(ct, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    // The steps depend on their order, and && stops at the first failure. The tag has to be set
    // before the final call, which is where GCM compares it. The key must hold 16 bytes, as
    // AES-128 reads that many from the pointer.
    bool ok =
        EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), raw.data()) == 1 &&
        EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, raw.data() + 12,
                          static_cast<int>(ct)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, raw.data() + 12 + ct) == 1 &&
        EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
    // Freed before the throw, so a wrong tag does not leak the context. The decrypted text is
    // returned only after the tag has matched.
    EVP_CIPHER_CTX_free(c);
    if (!ok) throw std::runtime_error("tag does not match");
    return out;
}

TEST_F(NetUrlServerTest, SealedAnswerOpensWithTheDesktopKey) {
    // Needs a server of its own, since the suite's shared one answers in clear.
    ServerProcess sealed(std::vector<std::string>{"--encrypt"});
    std::ifstream in(ServerProcess::BuildSettingsPath());
    std::stringstream text;
    text << in.rdbuf();
    std::string aesKey = plat::json::Parse(text.str()).At("desktop").At("aes_key").AsString();
    auto n = Bound(FullClient());
    auto r = Post(sealed.baseUrl() + n->GetSignUrl("/u3dupdate", true));
    ASSERT_EQ(r->result(), plat::http::Result::Success) << r->text();
    auto answer = plat::json::Parse(r->text());
    // An ecp of 1 marks a sealed answer, with the content in "data"; the plain answers of the
    // shared server carry 0 and a "url".
    EXPECT_EQ(answer.At("ecp").AsInt(), 1);
    EXPECT_EQ(answer.Find("url"), nullptr) << "the download base must not show in clear";
    // The opened text is JSON with its own "data" object, so the address sits one level deeper
    // than in a plain answer.
    auto opened = plat::json::Parse(OpenSealed(aesKey, answer.At("data").AsString()));
    EXPECT_EQ(opened.At("data").At("url").AsString(), sealed.contentBase());
    EXPECT_EQ(opened.At("data").At("status").AsString(), "ok");
}

}  // namespace
