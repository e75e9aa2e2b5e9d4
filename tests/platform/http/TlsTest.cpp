// TLS against the reference server in HTTPS mode, with a throw-away CA made here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "platform/engine/Engine.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/ServerProcess.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

class RecordingHandler : public CertificateHandler {
public:
    struct Seen {
        int calls = 0;
        std::vector<uint8_t> der;
        bool standard = false;
    };
    RecordingHandler(bool answer, Seen* seen) : answer_(answer), seen_(seen) {}
    bool ValidateCertificate(const std::vector<uint8_t>& der) override {
        ++seen_->calls;
        seen_->der = der;
        seen_->standard = StandardVerdict();
        return answer_;
    }

private:
    bool answer_;
    Seen* seen_;
};

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("http-tls-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "res");
        std::ofstream(dir_ / "res" / "hello.txt") << "over tls";
        pki_ = ServerProcess::MakeTestCertificates((dir_ / "pki").string());
        good_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--release", (dir_ / "res").string(), "--cert",
                                     pki_.serverCert, "--key", pki_.serverKey});
        wrong_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--release", (dir_ / "res").string(), "--cert",
                                     pki_.wrongHostCert, "--key", pki_.wrongHostKey});
    }
    static void TearDownTestSuite() {
        good_.reset();
        wrong_.reset();
        fs::remove_all(dir_);
    }
    void TearDown() override { HttpSettings::Set(HttpSettings{}); }
    static void TrustTestCa() {
        HttpSettings s;
        s.caBundlePath = pki_.caPem;
        HttpSettings::Set(s);
    }
    std::shared_ptr<WebRequest> Fetch(const std::string& url,
                                      std::unique_ptr<CertificateHandler> handler = nullptr) {
        auto r = WebRequest::Get(url);
        if (handler) r->SetCertificateHandler(std::move(handler));
        r->SendWebRequest();
        EXPECT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        return r;
    }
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
    EXPECT_TRUE(seen.der == ServerDer());
}

TEST_F(TlsTest, HandlerIsAskedOnEveryRequestEvenWhenAConnectionIsPooled) {
    TrustTestCa();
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
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.standard);
}

TEST_F(TlsTest, HandlerCannotRescueAnUnknownCa) {
    RecordingHandler::Seen seen;
    auto r =
        Fetch(good_->contentBase() + "hello.txt", std::make_unique<RecordingHandler>(true, &seen));
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_FALSE(seen.calls > 0 && seen.standard);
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
    EXPECT_EQ(plain.Stats().Count("/res/hello.txt"), 0u);

    plain.AddFault(R"({"path":"/res/up.txt","kind":"redirect","location":")" +
                   good_->contentBase() + R"(hello.txt"})");
    auto up = Fetch(plain.contentBase() + "up.txt");
    EXPECT_EQ(up->result(), Result::Success) << up->error();
    EXPECT_EQ(up->text(), "over tls");
    good_->ClearFaults();
}
