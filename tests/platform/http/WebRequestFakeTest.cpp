// Frame-exact behaviour of the web request object on the scripted transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/engine/Engine.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/FakeTransport.h"

using namespace plat::http;
using plat::engine::Engine;
using plat::engine::FrameTask;
using Reply = FakeTransport::Reply;

namespace {

// Empty on purpose: coroutines are started on a component, so the tests need one to carry them.
class Host : public plat::engine::Component {};

// Installs the fake before the test body runs, so requests made there go to the script. The host
// is owned by the engine; the pointer is only borrowed.
struct Fixture : ::testing::Test {
    Engine engine;
    FakeTransport::Installed fake = FakeTransport::Install();
    Host* host = engine.CreateObject("host")->AddComponent<Host>();
};

using WebRequestFake = Fixture;

// Notes the frame in which the awaiting task resumed.
FrameTask Await(std::shared_ptr<WebRequest> r, int64_t* resumedAt, Engine& e) {
    // The request is taken by value, so the coroutine keeps it alive; when the task is destroyed,
    // that reference goes too. The counter and the engine are borrowed and must outlive the task.
    co_await r->SendWebRequest();
    *resumedAt = e.FrameCount();
}

TEST_F(WebRequestFake, AwaitingTaskResumesInTheFrameTheRequestCompletes) {
    fake->On("http://h/a", Reply::Ok("body", 3));
    auto r = WebRequest::Get("http://h/a");
    // Stays -1 as long as the task has not resumed; real frame numbers are not negative.
    int64_t resumed = -1;
    host->StartCoroutine(Await(r, &resumed, engine));
    ASSERT_EQ(fake->sent().size(), 1u);  // sent inside SendWebRequest
    // The reply is scripted for the third tick after the send, so the first two must leave the
    // request in progress.
    for (int frame = 1; frame <= 2; ++frame) {
        engine.Tick(0.1);
        EXPECT_FALSE(r->isDone()) << "frame " << frame;
        EXPECT_EQ(r->result(), Result::InProgress);
    }
    engine.Tick(0.1);
    EXPECT_TRUE(r->isDone());
    // Completion and resumption fall in the same tick: the awaiting task does not lose a frame.
    EXPECT_EQ(resumed, engine.FrameCount());
    EXPECT_EQ(r->result(), Result::Success);
    EXPECT_EQ(r->text(), "body");
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(r->responseCode(), 200);
}

// Even with the delay of a single frame the sender gets to see an unfinished request, so it can
// still set up its waiting after the send.
TEST_F(WebRequestFake, NeverCompletesInTheFrameThatSentIt) {
    fake->On("http://h/a", Reply::Ok("x", 1));
    auto r = WebRequest::Get("http://h/a");
    r->SendWebRequest();
    EXPECT_FALSE(r->isDone());
    engine.Tick(0.1);
    EXPECT_TRUE(r->isDone());
}

// One row is a scripted reply and all that the request must report for it. The code is 0 where no
// response came.
struct KindCase {
    const char* name;
    Reply reply;
    Result result;
    std::string error;
    long code;
    std::string body;
};

// Result and status code are separate: 204 is as much a success as 200, and a data failure keeps
// code 200 although its body is unusable. The error text is the status line for a protocol error
// and the text of the transport for the other failures.
TEST_F(WebRequestFake, ResultKindsErrorTextsAndBodies) {
    std::vector<KindCase> cases = {
        {"ok", Reply::Ok("abc"), Result::Success, "", 200, "abc"},
        {"404", Reply::Status(404, "missing"), Result::ProtocolError, "HTTP/1.1 404 Not Found", 404,
         "missing"},
        {"503", Reply::Status(503), Result::ProtocolError, "HTTP/1.1 503 Service Unavailable", 503,
         ""},
        {"204", Reply::Status(204), Result::Success, "", 204, ""},
        {"refused", Reply::ConnectionFailure("Couldn't connect to server"), Result::ConnectionError,
         "Couldn't connect to server", 0, ""},
        {"data", Reply::DataFailure("Out of memory"), Result::DataProcessingError, "Out of memory",
         200, ""},
    };
    for (const auto& c : cases) {
        std::string url = std::string("http://h/") + c.name;
        fake->On(url, c.reply);
        auto r = WebRequest::Get(url);
        r->SendWebRequest();
        engine.Tick(0.1);
        ASSERT_TRUE(r->isDone()) << c.name;
        EXPECT_EQ(r->result(), c.result) << c.name;
        EXPECT_EQ(r->error(), c.error) << c.name;
        EXPECT_EQ(r->responseCode(), c.code) << c.name;
        EXPECT_EQ(r->text(), c.body) << c.name;
    }
}

// A missing script ends the request at the next tick instead of leaving it hanging, and the URL in
// the error shows which one was meant.
TEST_F(WebRequestFake, UnscriptedUrlFailsWithItsName) {
    auto r = WebRequest::Get("http://h/nothing");
    r->SendWebRequest();
    engine.Tick(0.1);
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_THAT(r->error(), ::testing::HasSubstr("http://h/nothing"));
}

// Only the body is released: result and error stay readable, but the object cannot be sent again.
TEST_F(WebRequestFake, DisposeReleasesTheBodyAndKeepsTheOutcome) {
    fake->On("http://h/a", Reply::Status(404, "gone"));
    auto r = WebRequest::Get("http://h/a");
    r->SendWebRequest();
    engine.Tick(0.1);
    r->Dispose();
    EXPECT_TRUE(r->isDisposed());
    EXPECT_TRUE(r->bytes().empty());
    EXPECT_EQ(r->result(), Result::ProtocolError);
    EXPECT_EQ(r->error(), "HTTP/1.1 404 Not Found");
    EXPECT_THROW(r->SendWebRequest(), std::logic_error);
}

// Dispose settles the outcome at once, but the waiting task is resumed by the next tick, not from
// inside Dispose. Had it resumed there, `resumed` would be one frame behind the final count.
TEST_F(WebRequestFake, DisposeInFlightAbortsAndResumesTheWaitingTask) {
    fake->On("http://h/slow", Reply::Held());
    auto r = WebRequest::Get("http://h/slow");
    int64_t resumed = -1;
    host->StartCoroutine(Await(r, &resumed, engine));
    engine.Tick(0.1);
    r->Dispose();
    EXPECT_EQ(fake->cancelled(), 1u);
    EXPECT_EQ(fake->pending(), 0u);
    EXPECT_TRUE(r->isDone());
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_EQ(r->error(), "Request aborted");
    engine.Tick(0.1);
    EXPECT_EQ(resumed, engine.FrameCount());
}

TEST_F(WebRequestFake, DroppingTheLastReferenceCancels) {
    fake->On("http://h/slow", Reply::Held());
    // The only reference is a temporary that dies at the end of this statement, so the cancel is
    // seen before any tick.
    WebRequest::Get("http://h/slow")->SendWebRequest();
    EXPECT_EQ(fake->cancelled(), 1u);
    engine.Tick(0.1);
    // Nothing is pending under this URL any more, so a late reply finds no taker.
    EXPECT_FALSE(fake->Complete("http://h/slow", Reply::Ok("late")));
}

TEST_F(WebRequestFake, DestroyingTheHostEndsTheTaskAndCancelsItsRequest) {
    fake->On("http://h/slow", Reply::Held());
    int64_t resumed = -1;
    // The task holds the only reference, so ending the task with its host also lets go of the
    // request and cancels it. Nothing after the co_await may run.
    host->StartCoroutine(Await(WebRequest::Get("http://h/slow"), &resumed, engine));
    engine.Destroy(host->gameObject());
    engine.Tick(0.1);
    EXPECT_EQ(fake->cancelled(), 1u);
    EXPECT_EQ(resumed, -1);
}

// Complete only hands over the reply; the request turns done in the following tick, just like one
// with a scripted delay.
TEST_F(WebRequestFake, HeldRequestCompletesInTheFrameAfterComplete) {
    fake->On("http://h/a", Reply::Held());
    auto r = WebRequest::Get("http://h/a");
    r->SendWebRequest();
    for (int i = 0; i < 5; ++i) engine.Tick(0.1);
    EXPECT_FALSE(r->isDone());
    ASSERT_TRUE(fake->Complete("http://h/a", Reply::Ok("now")));
    EXPECT_FALSE(r->isDone());
    engine.Tick(0.1);
    EXPECT_EQ(r->text(), "now");
}

// The third request gets the second reply again, because the last one is not used up.
TEST_F(WebRequestFake, ScriptedRepliesAreUsedInOrderAndTheLastStays) {
    fake->On("http://h/a", Reply::Status(500));
    fake->On("http://h/a", Reply::Ok("second"));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        auto r = WebRequest::Get("http://h/a");
        r->SendWebRequest();
        engine.Tick(0.1);
        seen.push_back(std::string(ToString(r->result())) + ":" + r->text());
    }
    EXPECT_THAT(seen, ::testing::ElementsAre("ProtocolError:", "Success:second", "Success:second"));
}

// Fields keep their order. A space becomes %20 rather than a plus, and the two UTF-8 bytes of one
// letter are escaped one by one.
TEST_F(WebRequestFake, PostEncodesTheFormAndSetsTheContentType) {
    fake->On("http://h/p", Reply::Ok("ok"));
    auto r = WebRequest::Post("http://h/p", {{"a", "1"}, {"b c", "x&y=z+"}, {"u", "\xC3\xA9"}});
    r->SendWebRequest();
    ASSERT_EQ(fake->sent().size(), 1u);
    const auto& s = fake->sent()[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.body, "a=1&b%20c=x%26y%3Dz%2B&u=%C3%A9");
    EXPECT_EQ(s.HeaderValue("content-type"), "application/x-www-form-urlencoded");
}

// Names match without regard to case, so the caller's content type replaces the default instead of
// joining it. The refused headers leave nothing behind, hence exactly two. A line break in a value
// would otherwise begin a header line of its own.
TEST_F(WebRequestFake, RequestHeadersReplaceByNameAndRefuseLineBreaks) {
    fake->On("http://h/p", Reply::Ok("ok"));
    auto r = WebRequest::Post("http://h/p");
    r->SetRequestHeader("content-type", "text/plain");
    r->SetRequestHeader("X-Extra", "1");
    EXPECT_THROW(r->SetRequestHeader("X-Bad", "a\r\nInjected: yes"), std::invalid_argument);
    EXPECT_THROW(r->SetRequestHeader("Bad:Name", "v"), std::invalid_argument);
    r->SendWebRequest();
    const auto& s = fake->sent()[0];
    EXPECT_EQ(s.body, "");
    EXPECT_EQ(s.headers.size(), 2u);
    EXPECT_EQ(s.HeaderValue("Content-Type"), "text/plain");
    EXPECT_EQ(s.HeaderValue("x-extra"), "1");
    // Once sent, a request takes neither new headers nor a second send.
    EXPECT_THROW(r->SetRequestHeader("X-Late", "1"), std::logic_error);
    EXPECT_THROW(r->SendWebRequest(), std::logic_error);
}

// Records what the certificate hook was told.
class RecordingHandler : public CertificateHandler {
public:
    // The log is borrowed and must outlive the handler, which the request owns; in the test below
    // it is declared before the request for that reason.
    RecordingHandler(bool answer, std::vector<std::string>* log) : answer_(answer), log_(log) {}
    bool ValidateCertificate(const std::vector<uint8_t>& der) override {
        log_->push_back(std::string(der.begin(), der.end()) + "/" +
                        (StandardVerdict() ? "std-ok" : "std-bad"));
        return answer_;
    }

private:
    bool answer_;
    std::vector<std::string>* log_;
};

// The connection stands only if both the standard check and the handler agree. The handler is
// asked exactly once in all four cases, even when the standard check has already failed.
TEST_F(WebRequestFake, CertificateHandlerCanRefuseButNeverRescue) {
    struct Case {
        bool standard, handler;
        Result result;
    };
    std::vector<Case> cases = {{true, true, Result::Success},
                               {true, false, Result::ConnectionError},
                               {false, true, Result::ConnectionError},
                               {false, false, Result::ConnectionError}};
    int n = 0;
    for (const auto& c : cases) {
        std::vector<std::string> log;
        Reply reply = Reply::Ok("secret");
        reply.certificate = std::vector<uint8_t>{'D', 'E', 'R'};
        reply.standardVerdict = c.standard;
        // A fresh URL for each row, because a script's last reply stays and would be mixed with
        // the next row's.
        std::string url = "https://h/x" + std::to_string(n++);
        fake->On(url, reply);
        auto r = WebRequest::Get(url);
        r->SetCertificateHandler(std::make_unique<RecordingHandler>(c.handler, &log));
        r->SendWebRequest();
        engine.Tick(0.1);
        EXPECT_EQ(r->result(), c.result) << c.standard << c.handler;
        EXPECT_THAT(
            log, ::testing::ElementsAre(std::string("DER/") + (c.standard ? "std-ok" : "std-bad")));
        if (c.result != Result::Success) {
            // A refused certificate must not let any of the scripted body through.
            EXPECT_TRUE(r->bytes().empty());
        }
    }
}

}  // namespace
