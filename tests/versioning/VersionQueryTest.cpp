// The version query as a unit: what the answer's body hands on and the download base it
// names (tables, no I/O), and the signed query on the scripted transport with its one
// clock retry and its failures as values.
#include <gtest/gtest.h>

#include <variant>

#include "FakeStepContext.h"
#include "base/Debug.h"
#include "net/NetUrl.h"
#include "platform/testing/FakeTransport.h"
#include "versioning/VersionQuery.h"
#include "versioning/VersionWorld.h"

namespace {

using Game::FailureKind;
using Game::Step;
using Game::StepFailure;
using Game::VersionQuery;
using plat::http::FakeTransport;

// One body and its expected outcome. An empty failureLine means the body is accepted and handedOn
// is compared; otherwise handedOn is not looked at.
struct PayloadRow {
    std::string name;
    std::optional<std::string> body;
    std::optional<std::string> handedOn;  // when no failure
    std::string failureLine;              // non-empty: the body is refused with this line
    bool parseErrorLine;
};

TEST(VersionQuery, PayloadOfEachKindOfBody) {
    const std::string plain = R"({"code":0,"ecp":0,"data":{"url":"http://cdn.test/"}})";
    // The address stands beside "ecp" here instead of inside "data". Such a body is still handed
    // on unchanged, and only the log shows the difference.
    const std::string noData = R"({"code":0,"ecp":0,"url":"http://cdn.test/"})";
    const std::vector<PayloadRow> rows = {
        {"Absent", std::nullopt, std::nullopt, "", false},
        {"Empty", "", "", "", false},
        {"PlainAnswerIsTheBody", plain, plain, "", false},
        {"NoDataMemberIsTheBodyAfterAnErrorLine", noData, noData, "", true},
        {"NotJson", "<html>busy</html>", std::nullopt,
         "ResCallBack: the answer is not a JSON object: <html>busy</html>", false},
        {"JsonButNoObject", "[1,2]", std::nullopt,
         "ResCallBack: the answer is not a JSON object: [1,2]", false},
    };
    Game::Debug::EnableLog = true;
    for (const PayloadRow& row : rows) {
        // A fresh capture for each row, so a parse error line from one row can't satisfy or spoil
        // the check of the next.
        plat::engine::ScopedLogCapture log;
        // The address carries a query so that the check of the cause below can show that it is cut
        // off at the question mark.
        auto out = VersionQuery::Payload("http://update.test/u3dupdate?sign=secret", row.body,
                                         Step::Query);
        if (row.failureLine.empty()) {
            // The alternative is asserted first because std::get throws on the wrong one, which
            // would end the whole table instead of naming the row.
            ASSERT_TRUE(std::holds_alternative<std::optional<std::string>>(out)) << row.name;
            // Compares optionals, so an absent body and an empty one are different results: the
            // first must stay absent, the second must come out as "".
            EXPECT_EQ(std::get<std::optional<std::string>>(out), row.handedOn) << row.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<StepFailure>(out)) << row.name;
            const StepFailure& f = std::get<StepFailure>(out);
            EXPECT_EQ(f.step, Step::Query) << row.name;
            EXPECT_EQ(f.line, row.failureLine) << row.name;
            ASSERT_TRUE(f.cause) << row.name;
            EXPECT_EQ(f.cause->kind, FailureKind::ServerContent) << row.name;
            // The recorded cause names the address without its signed query.
            EXPECT_EQ(f.cause->detail,
                      "the answer of http://update.test/u3dupdate is not a JSON object")
                << row.name;
            EXPECT_EQ(f.halt, StepFailure::Halt::Panel) << row.name;
        }
        EXPECT_EQ(log->ContainsSubstring("解析错误:"), row.parseErrorLine) << row.name;
    }
    Game::Debug::EnableLog = false;
}

// A record without "url" is accepted and gives an empty base, whereas text that is not JSON, empty
// text and an absent body are all refused.
TEST(VersionQuery, DownloadBaseOfTheUpdateRecord) {
    struct Row {
        std::optional<std::string> json;
        std::optional<std::string> base;  // none: refused
    };
    for (const Row& row : std::vector<Row>{
             {R"({"status":"ok","url":"http://cdn.test/res/"})", "http://cdn.test/res/"},
             {R"({"status":"ok"})", ""},
             {"not json", std::nullopt},
             {"", std::nullopt},
             {std::nullopt, std::nullopt}}) {
        auto out = VersionQuery::DownloadBase(row.json);
        if (row.base) {
            ASSERT_TRUE(std::holds_alternative<std::string>(out)) << row.json.value_or("(absent)");
            EXPECT_EQ(std::get<std::string>(out), *row.base);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<StepFailure>(out)) << row.json.value_or("(absent)");
        const StepFailure& f = std::get<StepFailure>(out);
        EXPECT_EQ(f.step, Step::Query);
        // An absent body is written as empty text, so it gives the same line as "", ending right
        // after the colon and space.
        EXPECT_EQ(f.line, "ResCallBack: the answer is no update record: " + row.json.value_or(""));
        ASSERT_TRUE(f.cause);
        EXPECT_EQ(f.cause->kind, FailureKind::ServerContent);
    }
}

class VersionQueryTest : public versiontest::VersionWorld {
protected:
    void SetUp() override {
        // The order matters: the context is built on the engine the base fixture provides, and the
        // query on the context.
        VersionWorld::SetUp();
        StartFakeBridge();
        RegisterController();
        // The clock correction is static and outlives a test. An offset of 3600 s left by one test
        // would shift the signing time of the next, so it is cleared before and after each one.
        Kavri::Url::NetUrl::ResetClockCorrectionForTests();
        context.emplace(*engine);
        query.emplace(*context);
    }
    void TearDown() override {
        // Taken down in reverse order of building, the query before the context it refers to, and
        // both before the base fixture.
        query.reset();
        context.reset();
        Kavri::Url::NetUrl::ResetClockCorrectionForTests();
        VersionWorld::TearDown();
    }
    // The star stands for the signed query string, which is not known in advance.
    std::string QueryPattern() const { return Game::GameDefine::ServerURL() + "/u3dupdate*"; }
    // Starts the query and runs frames until it answered or failed (at most 10).
    void Run() {
        query->Start([this](const std::string& base) { bases.push_back(base); });
        // The loop ends at the first base or failure. If neither comes within 10 frames it just
        // returns, and the expectations of the calling test fail instead of the run hanging.
        for (int i = 0; i < 10 && bases.empty() && context->failures.empty(); ++i) Tick();
    }

    // Installed while the fixture is constructed, so the scripted transport is already in place
    // when SetUp runs.
    FakeTransport::Installed fake = FakeTransport::Install();
    std::optional<versiontest::FakeStepContext> context;
    std::optional<VersionQuery> query;
    // Collects every base handed on, not just the last, so comparing the whole list also catches a
    // second call made while frames still run.
    std::vector<std::string> bases;
};

TEST_F(VersionQueryTest, TheSignedPostHandsOnTheDownloadBase) {
    fake->On(QueryPattern(), FakeTransport::Reply::Ok(
                                 R"({"code":0,"ecp":0,"url":"http://cdn.test/res/","data":{}})"));
    Run();
    EXPECT_EQ(bases, std::vector<std::string>{"http://cdn.test/res/"});
    ASSERT_EQ(fake->sent().size(), 1u);
    EXPECT_EQ(fake->sent()[0].method, "POST");
    EXPECT_NE(fake->sent()[0].url.find("/u3dupdate?"), std::string::npos);
    EXPECT_TRUE(fake->sent()[0].hasCertificateHandler);
    EXPECT_EQ(context->watched, std::vector<std::string>{"the version query"});
    EXPECT_TRUE(context->failures.empty());
}

TEST_F(VersionQueryTest, AClockRefusalCorrectsTheClockAndIsAskedOnceMore) {
    // One hour ahead of the shell's clock, so the correction expected below is about 3600 s.
    const int64_t serverTime = Kavri::Url::NetUrl::NowSeconds() + 3600;
    const std::string refusal =
        R"({"code":403,"reason":"clock","server_time":)" + std::to_string(serverTime) + "}";
    fake->On(QueryPattern(), FakeTransport::Reply::Status(403, refusal));
    // Replies to one pattern are used in the order they were added: the first request gets the
    // 403, the repeated one this answer.
    fake->On(QueryPattern(),
             FakeTransport::Reply::Ok(R"({"ecp":0,"url":"http://cdn.test/res/","data":{}})"));
    Run();
    EXPECT_EQ(bases, std::vector<std::string>{"http://cdn.test/res/"});
    EXPECT_EQ(fake->sent().size(), 2u);
    // The 5 s of tolerance cover the time that passes between reading the clock above and the
    // correction.
    EXPECT_NEAR(static_cast<double>(Kavri::Url::NetUrl::ClockOffset()), 3600.0, 5.0);
    EXPECT_TRUE(context->failures.empty());
}

TEST_F(VersionQueryTest, ASecondClockRefusalIsAFailureOfTheQuery) {
    const std::string refusal = R"({"code":403,"reason":"clock","server_time":)" +
                                std::to_string(Kavri::Url::NetUrl::NowSeconds() + 60) + "}";
    // This single reply answers both requests, so the repeated query is refused just like the
    // first.
    fake->On(QueryPattern(), FakeTransport::Reply::Status(403, refusal));
    Run();
    EXPECT_TRUE(bases.empty());
    // Exactly two: the first query and its one repetition. A third would mean that the retry is
    // not bounded.
    EXPECT_EQ(fake->sent().size(), 2u);
    ASSERT_EQ(context->failures.size(), 1u);
    const StepFailure& f = context->failures[0];
    EXPECT_EQ(f.step, Step::Query);
    // rfind with position 0 tests for a prefix; the rest of the line is left open.
    EXPECT_EQ(f.line.rfind("Connect Error:", 0), 0u) << f.line;
    ASSERT_TRUE(f.cause);
    EXPECT_EQ(f.cause->kind, FailureKind::HttpStatus);
    // A question mark in the detail would mean that the signed query string had been recorded with
    // the address.
    EXPECT_EQ(f.cause->detail.find('?'), std::string::npos) << f.cause->detail;
}

TEST_F(VersionQueryTest, AnAnswerOfAnEarlierCheckIsNotHandedOn) {
    fake->On(QueryPattern(),
             FakeTransport::Reply::Ok(R"({"ecp":0,"url":"http://cdn.test/res/","data":{}})"));
    // Started directly and not through Run, because the new check has to begin before the first
    // frame can deliver the answer.
    query->Start([this](const std::string& base) { bases.push_back(base); });
    context->NewCheck();
    Tick(3);
    EXPECT_TRUE(bases.empty());
    // The late answer is dropped in silence: reporting it as a failure would stop the newer check
    // for something that is not its own.
    EXPECT_TRUE(context->failures.empty());
}

}  // namespace
