// The version query's certificate handler gives the standard verdict: unit cases on the
// hook, then the real handshake against the reference server in HTTPS mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "platform/engine/Engine.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/FakeTransport.h"
#include "platform/testing/ServerProcess.h"
#include "versioning/AcceptAllCertificatesPublicKey.h"

using namespace plat::http;
using Game::AcceptAllCertificatesPublicKey;
using plat::engine::Engine;
namespace fs = std::filesystem;

namespace {

TEST(AcceptAllCertificatesPublicKey, AgreesWithTheStandardVerdict) {
    AcceptAllCertificatesPublicKey handler;
    std::vector<uint8_t> der = {0x30, 0x82};
    {
        detail::StandardVerdictScope ok(true);
        EXPECT_TRUE(handler.ValidateCertificate(der));
        EXPECT_FALSE(handler.ValidateCertificate({}));
    }
    {
        detail::StandardVerdictScope bad(false);
        EXPECT_FALSE(handler.ValidateCertificate(der));
    }
    EXPECT_FALSE(handler.ValidateCertificate(der)) << "outside a check there is no verdict";
}

TEST(AcceptAllCertificatesPublicKey, RefusedCertificateFailsTheRequestOnTheFake) {
    Engine engine;
    auto fake = FakeTransport::Install();
    auto reply = FakeTransport::Reply::Ok("{}");
    reply.certificate = std::vector<uint8_t>{1, 2, 3};
    reply.standardVerdict = false;
    fake->On("https://update/u3dupdate", reply);
    auto r = WebRequest::Post("https://update/u3dupdate");
    r->SetCertificateHandler(std::make_unique<AcceptAllCertificatesPublicKey>());
    r->SendWebRequest();
    engine.Tick(0.1);
    EXPECT_EQ(r->result(), Result::ConnectionError);
}

class AcceptAllTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("accept-all-" + std::to_string(::getpid()));
        pki_ = ServerProcess::MakeTestCertificates(dir_.string());
        good_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--cert", pki_.serverCert, "--key", pki_.serverKey});
        wrong_ = std::make_unique<ServerProcess>(
            std::vector<std::string>{"--cert", pki_.wrongHostCert, "--key", pki_.wrongHostKey});
    }
    static void TearDownTestSuite() {
        good_.reset();
        wrong_.reset();
        fs::remove_all(dir_);
    }
    void TearDown() override { HttpSettings::Set(HttpSettings{}); }
    // The version query's form: an empty POST with the form header and the handler.
    std::shared_ptr<WebRequest> Query(const ServerProcess& server) {
        auto r = WebRequest::Post(server.Url("/u3dupdate"));
        r->SetRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        r->SetCertificateHandler(std::make_unique<AcceptAllCertificatesPublicKey>());
        r->SendWebRequest();
        EXPECT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        return r;
    }
    static void TrustTestCa() {
        HttpSettings s;
        s.caBundlePath = pki_.caPem;
        HttpSettings::Set(s);
    }
    Engine engine_;
    static inline fs::path dir_;
    static inline ServerProcess::TestCertificates pki_;
    static inline std::unique_ptr<ServerProcess> good_, wrong_;
};

TEST_F(AcceptAllTls, TrustedServerIsReached) {
    TrustTestCa();
    auto r = Query(*good_);
    // The unsigned query reaches the server, which refuses it: TLS itself passed.
    EXPECT_EQ(r->result(), Result::ProtocolError) << r->error();
    EXPECT_EQ(r->responseCode(), 403);
}

TEST_F(AcceptAllTls, UntrustedServerIsRefused) {
    auto r = Query(*good_);
    EXPECT_EQ(r->result(), Result::ConnectionError);
}

TEST_F(AcceptAllTls, WrongHostIsRefused) {
    TrustTestCa();
    auto r = Query(*wrong_);
    EXPECT_EQ(r->result(), Result::ConnectionError);
}

}  // namespace
