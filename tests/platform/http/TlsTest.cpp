// TLS against the reference server in HTTPS mode, with a throw-away CA made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "e2e/ChildProcess.h"
#include "platform/engine/Engine.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/ServerProcess.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The request takes ownership of its handler and may drop it at any time, so what was observed
// goes into a Seen that the test owns and that must outlive the request.
class RecordingHandler : public CertificateHandler {
public:
    // A handler that was not asked leaves calls at 0 and standard at false. A false standard
    // therefore means a failed check only when calls is above 0.
    struct Seen {
        int calls = 0;
        std::vector<uint8_t> der;
        bool standard = false;
    };
    RecordingHandler(bool answer, Seen* seen) : answer_(answer), seen_(seen) {}
    bool ValidateCertificate(const std::vector<uint8_t>& der) override {
        ++seen_->calls;
        seen_->der = der;
        // StandardVerdict is read inside the callback, next to the certificate it belongs to. A
        // second call would overwrite both, while calls keeps adding up.
        seen_->standard = StandardVerdict();
        return answer_;
    }

private:
    bool answer_;
    Seen* seen_;
};

// Both servers and the certificates are static and shared by the suite, while the engine is new
// for each test. Anything a test changes on a shared server or in HttpSettings has to be undone
// before the next test.
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes running at the same time out of each
        // other's directory.
        dir_ = fs::temp_directory_path() / ("http-tls-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "res");
        std::ofstream(dir_ / "res" / "hello.txt") << "over tls";
        // The certificates come before the servers, which get the paths of these files on their
        // command lines.
        pki_ = ServerProcess::MakeTestCertificates((dir_ / "pki").string());
        good_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--release", (dir_ / "res").string(), "--cert",
                                     pki_.serverCert, "--key", pki_.serverKey});
        // Serves the same directory as good_ and differs only in certificate and key, so a
        // different outcome comes from the certificate.
        wrong_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--release", (dir_ / "res").string(), "--cert",
                                     pki_.wrongHostCert, "--key", pki_.wrongHostKey});
    }
    static void TearDownTestSuite() {
        // The servers go before the directory they serve from. As statics they would otherwise
        // live until the process exits.
        good_.reset();
        wrong_.reset();
        fs::remove_all(dir_);
    }
    // HttpSettings outlive a test. Without this reset a CA trusted by one test would still be
    // trusted in the next, and the tests that expect an unknown CA would depend on the order of
    // the run.
    void TearDown() override { HttpSettings::Set(HttpSettings{}); }
    static void TrustTestCa() {
        // Starts from default settings, so the call replaces whatever was set before instead of
        // adding to it.
        HttpSettings s;
        s.caBundlePath = pki_.caPem;
        HttpSettings::Set(s);
    }
    // Ticks the engine until the request is done. A timeout is recorded as a failure but the
    // request is still returned, so the caller's own checks run as well.
    std::shared_ptr<WebRequest> Fetch(const std::string& url,
                                      std::unique_ptr<CertificateHandler> handler = nullptr) {
        auto r = WebRequest::Get(url);
        if (handler) r->SetCertificateHandler(std::move(handler));
        r->SendWebRequest();
        EXPECT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        return r;
    }
    // The stream iterators copy raw bytes without skipping whitespace, which a DER file may well
    // contain as data. A file that cannot be opened gives an empty vector.
    static std::vector<uint8_t> ServerDer() {
        std::ifstream in(pki_.serverCertDer, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    Engine engine_;
    static inline fs::path dir_;
    static inline ServerProcess::TestCertificates pki_;
    static inline std::unique_ptr<ServerProcess> good_, wrong_;
};

TEST_F(TlsTest, ServerMakesHttpsUrls) {
    EXPECT_TRUE(good_->https());
    EXPECT_THAT(good_->baseUrl(), ::testing::StartsWith("https://127.0.0.1:"));
}

TEST_F(TlsTest, UnknownCaIsRefusedAsAConnectionError) {
    // TrustTestCa is not called here, so the defaults apply and the CA made for this run is
    // unknown to the client.
    auto r = Fetch(good_->contentBase() + "hello.txt");
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_THAT(r->error(), HasSubstr("certificate"));
    EXPECT_TRUE(r->bytes().empty());
}

TEST_F(TlsTest, ConfiguredCaIsTrusted) {
    TrustTestCa();
    auto r = Fetch(good_->contentBase() + "hello.txt");
    EXPECT_EQ(r->result(), Result::Success) << r->error();
    EXPECT_EQ(r->text(), "over tls");
}

TEST_F(TlsTest, WrongHostNameIsRefusedEvenWithTheCa) {
    TrustTestCa();
    auto r = Fetch(wrong_->contentBase() + "hello.txt");
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_FALSE(r->error().empty());
}

TEST_F(TlsTest, RemovingTheCaAgainRefusesOnANewRequest) {
    TrustTestCa();
    // This success proves that the CA was in force, so the refusal below comes from taking it
    // away. A connection kept from this request must not carry the next one past the new settings.
    ASSERT_EQ(Fetch(good_->contentBase() + "hello.txt")->result(), Result::Success);
    HttpSettings::Set(HttpSettings{});
    EXPECT_EQ(Fetch(good_->contentBase() + "hello.txt")->result(), Result::ConnectionError);
}

TEST_F(TlsTest, HandlerSeesTheServerCertificateAndTheStandardVerdict) {
    TrustTestCa();
    RecordingHandler::Seen seen;
    auto r =
        Fetch(good_->contentBase() + "hello.txt", std::make_unique<RecordingHandler>(true, &seen));
    EXPECT_EQ(r->result(), Result::Success) << r->error();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.standard);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole certificates.
    EXPECT_TRUE(seen.der == ServerDer());
}

TEST_F(TlsTest, HandlerIsAskedOnEveryRequestEvenWhenAConnectionIsPooled) {
    TrustTestCa();
    // Leaves a connection that the next request could reuse. If it were reused without asking,
    // calls would be 0 and the refusing handler would have no effect.
    ASSERT_EQ(Fetch(good_->contentBase() + "hello.txt")->result(), Result::Success);
    RecordingHandler::Seen seen;
    auto r =
        Fetch(good_->contentBase() + "hello.txt", std::make_unique<RecordingHandler>(false, &seen));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_EQ(r->error(), "Certificate refused by the certificate handler");
}

TEST_F(TlsTest, HandlerCannotRescueAWrongHost) {
    TrustTestCa();
    RecordingHandler::Seen seen;
    auto r =
        Fetch(wrong_->contentBase() + "hello.txt", std::make_unique<RecordingHandler>(true, &seen));
    EXPECT_EQ(r->result(), Result::ConnectionError);
    // One call shows that the handler was asked and said yes, and that its yes did not outweigh
    // the failed standard check.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.standard);
}

TEST_F(TlsTest, HandlerCannotRescueAnUnknownCa) {
    RecordingHandler::Seen seen;
    auto r =
        Fetch(good_->contentBase() + "hello.txt", std::make_unique<RecordingHandler>(true, &seen));
    EXPECT_EQ(r->result(), Result::ConnectionError);
    // Two outcomes pass: the handler was not asked at all, or it was asked and told that the
    // standard check had failed.
    EXPECT_FALSE(seen.calls > 0 && seen.standard);
}

// Plain http shows no certificate: a request with a handler rides the pooled connection,
// and the handler is never asked.
TEST_F(TlsTest, AHandlerOnPlainHttpRidesThePooledConnection) {
    ServerProcess plain(std::vector<std::string>{"--release", (dir_ / "res").string()});
    // A server of its own keeps other tests out of this counter. Two requests that raise it by 1
    // must have shared a connection.
    uint64_t before = plain.Stats().connections;
    ASSERT_EQ(Fetch(plain.contentBase() + "hello.txt")->result(), Result::Success);
    RecordingHandler::Seen seen;
    auto r =
        Fetch(plain.contentBase() + "hello.txt", std::make_unique<RecordingHandler>(false, &seen));
    EXPECT_EQ(r->result(), Result::Success) << r->error();
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(plain.Stats().connections - before, 1u);
}

// The connection made for a request with a handler is pooled and outlives that request.
// Handshakes on it later (the server renegotiates under each following request) get the
// standard check; the handler went with its request and is not asked again.
TEST_F(TlsTest, RenegotiationsOnAConnectionLeftByAHandlerRequestAreCheckedWithoutIt) {
    TrustTestCa();
    // openssl s_server, TLS 1.2 only: it prints what the client sends (and, with -state,
    // its handshake steps), sends what it is given, renegotiates on a line "r" (a full
    // handshake: it resumes no session), and serves one connection at a time, so every
    // request reaches it on the first one.
    e2e::ChildProcess server({"/bin/sh", "-c",
                              "exec openssl s_server -accept 127.0.0.1:0 -tls1_2 -no_cache "
                              "-no_ticket -state -cert '" +
                                  pki_.serverCert + "' -key '" + pki_.serverKey + "' 2>&1"});
    constexpr std::chrono::seconds kLimit{30};
    auto accept = server.WaitForLineContaining("ACCEPT 127.0.0.1:", kLimit);
    ASSERT_TRUE(accept) << server.Transcript();
    const std::string base = "https://" + accept->substr(accept->find("127.0.0.1:"));
    // The count starts from 0 in each call, so want is the total since the server started, the
    // first handshake included. This relies on WaitForLine offering earlier lines again.
    auto handshakes = [&](int want) {
        int n = 0;
        return server.WaitForLine(
            [&](const std::string& line) {
                // The client's Finished read: the client has checked the certificate.
                return line.find("TLS read finished") != std::string::npos &&
                       ++n == want;
            },
            kLimit);
    };
    // Content-Length marks where the body ends, so the client can finish the request while the
    // connection stays open for the next one.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

    RecordingHandler::Seen seen;
    auto first = WebRequest::Get(base + "/first");
    first->SetCertificateHandler(std::make_unique<RecordingHandler>(true, &seen));
    first->SendWebRequest();
    // The answer is typed in by the test, so it must wait until the request has arrived.
    ASSERT_TRUE(server.WaitForLineContaining("GET /first", kLimit)) << server.Transcript();
    server.Send(answer);
    ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return first->isDone(); }));
    ASSERT_EQ(first->result(), Result::Success) << first->error();
    ASSERT_EQ(seen.calls, 1);
    // Lets go of the request, and its handler with it, before the later handshakes. The count
    // stays readable because seen belongs to the test.
    first.reset();

    for (int i = 0; i < 5; ++i) {
        const std::string path = "/next" + std::to_string(i);
        auto r = WebRequest::Get(base + path);
        r->SendWebRequest();
        ASSERT_TRUE(server.WaitForLineContaining("GET " + path, kLimit)) << server.Transcript();
        // Sent after the request has arrived and before its answer, so the handshake falls in the
        // middle of a running request.
        server.Send("r\n");
        // The first connection made handshake 1, so round 0 waits for the second and round 4 for
        // the sixth. Answering earlier could end the request before its handshake was checked.
        ASSERT_TRUE(handshakes(i + 2)) << server.Transcript();
        server.Send(answer);
        ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); })) << server.Transcript();
        ASSERT_EQ(r->result(), Result::Success) << path << ": " << r->error();
        EXPECT_EQ(r->text(), "ok");
    }
    EXPECT_EQ(seen.calls, 1);
}

}  // namespace

// A request on https never leaves it, whoever asks it to; reaching https from http is fine.
TEST_F(TlsTest, RedirectsNeverLeaveHttps) {
    TrustTestCa();
    ServerProcess plain(std::vector<std::string>{"--release", (dir_ / "res").string()});
    good_->AddFault(R"({"path":"/res/away.txt","kind":"redirect","location":")" +
                    plain.contentBase() + R"(hello.txt"})");
    auto away = Fetch(good_->contentBase() + "away.txt");
    EXPECT_EQ(away->result(), Result::ConnectionError);
    EXPECT_THAT(away->error(), HasSubstr("Redirect from https to " + plain.contentBase()));
    EXPECT_TRUE(away->bytes().empty());
    // The refusal has to come before the target is contacted, so the plain server must not have
    // seen the request at all.
    EXPECT_EQ(plain.Stats().Count("/res/hello.txt"), 0u);

    plain.AddFault(R"({"path":"/res/up.txt","kind":"redirect","location":")" +
                   good_->contentBase() + R"(hello.txt"})");
    auto up = Fetch(plain.contentBase() + "up.txt");
    EXPECT_EQ(up->result(), Result::Success) << up->error();
    EXPECT_EQ(up->text(), "over tls");
    // good_ is shared with the other tests, so its redirect must not stay behind. The plain server
    // ends with this test and needs no clearing.
    good_->ClearFaults();
}
