// libcurl against nginx on https (ALPN h2), the front a phone meets: many requests at
// once ride a few multiplexed connections, answers keep their meaning over HTTP/2, and
// the connection of the version query (made afresh for its certificate handler) carries
// the requests after it, over HTTP/2 and over the reference server's HTTP/1.1 alike.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/engine/Engine.h"
#include "platform/http/CurlTransport.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/NginxFront.h"
#include "platform/testing/ServerProcess.h"
#include "platform/testing/TestBytes.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;

namespace {

class AcceptStandard : public CertificateHandler {
public:
    explicit AcceptStandard(int* calls) : calls_(calls) {}
    bool ValidateCertificate(const std::vector<uint8_t>&) override {
        ++*calls_;
        return StandardVerdict();
    }

private:
    int* calls_;
};

constexpr int kSmallFiles = 64;

class Http2Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("http-h2-" + std::to_string(::getpid()));
        fs::create_directories(dir_ / "res");
        for (int i = 0; i < kSmallFiles; ++i) Write("s" + std::to_string(i), RandomBytes(16384, i));
        Write("big.bin", RandomBytes(3u << 20, 99));
        pki_ = ServerProcess::MakeTestCertificates((dir_ / "pki").string());
        NginxFront::Options o;
        o.certificate = pki_.serverCert;
        o.key = pki_.serverKey;
        o.content = (dir_ / "res").string();
        front_ = std::make_unique<NginxFront>(std::move(o));
    }
    static void TearDownTestSuite() {
        front_.reset();
        fs::remove_all(dir_);
    }
    void SetUp() override {
        HttpSettings s;
        s.caBundlePath = pki_.caPem;
        HttpSettings::Set(s);
    }
    void TearDown() override { HttpSettings::Set(HttpSettings{}); }
    static void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / "res" / name, std::ios::binary) << bytes;
    }
    static std::string Read(const std::string& name) {
        std::ifstream in(dir_ / "res" / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::shared_ptr<WebRequest> Fetch(std::shared_ptr<WebRequest> r) {
        r->SendWebRequest();
        EXPECT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        return r;
    }
    // nginx writes a request's line once its answer is out: wait for `requests` of them.
    static NginxFront::Seen Logged(uint64_t from, size_t requests) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        NginxFront::Seen seen = front_->Since(from);
        while (seen.requests < requests && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            seen = front_->Since(from);
        }
        return seen;
    }

    Engine engine_;
    static inline fs::path dir_;
    static inline ServerProcess::TestCertificates pki_;
    static inline std::unique_ptr<NginxFront> front_;
};

TEST_F(Http2Test, ManyRequestsAtOnceRideAFewMultiplexedConnections) {
    // A transport of its own: no connection pooled by an earlier case.
    auto transport = std::make_shared<CurlTransport>();
    ScopedTransport scoped(transport);
    const uint64_t from = front_->LogSize();
    std::vector<std::shared_ptr<WebRequest>> requests;
    for (int i = 0; i < kSmallFiles; ++i) {
        requests.push_back(WebRequest::Get(front_->contentBase() + "s" + std::to_string(i)));
        requests.back()->SendWebRequest();
    }
    ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] {
        for (auto& r : requests)
            if (!r->isDone()) return false;
        return true;
    }));
    for (int i = 0; i < kSmallFiles; ++i) {
        ASSERT_EQ(requests[i]->result(), Result::Success) << requests[i]->error();
        ASSERT_EQ(requests[i]->text(), Read("s" + std::to_string(i)));
    }
    // One connection per worker of the transport at most, each carrying many requests.
    const auto seen = Logged(from, kSmallFiles);
    EXPECT_EQ(seen.requests, static_cast<size_t>(kSmallFiles));
    EXPECT_THAT(seen.protocols, ::testing::ElementsAre("HTTP/2.0"));
    EXPECT_LE(seen.connections.size(), CurlTransport::DefaultWorkers());
    EXPECT_LE(transport->connectionsOpened(), CurlTransport::DefaultWorkers());
}

TEST_F(Http2Test, AnswersKeepTheirMeaningOverHttp2) {
    const std::string big = Read("big.bin");
    const fs::path target = dir_ / "stored" / "big.bin";
    fs::create_directories(target.parent_path());
    struct Case {
        const char* what;
        std::shared_ptr<WebRequest> request;
        Result result;
        long status;
        std::string error;
        std::string md5;  // of the body, in memory or streamed into a file
    };
    auto digested = WebRequest::Get(front_->contentBase() + "s3");
    digested->EnableBodyDigest();
    auto streamed = WebRequest::Get(front_->contentBase() + "big.bin");
    streamed->StreamBodyToFile(target.string(), Md5Hex(big));
    Case cases[] = {
        {"a body in memory with its digest", digested, Result::Success, 200, "", Md5Hex(Read("s3"))},
        {"a body streamed into a file", streamed, Result::Success, 200, "", Md5Hex(big)},
        // HTTP/2 has no reason phrase: the client adds the standard one.
        {"a missing file", WebRequest::Get(front_->contentBase() + "missing"),
         Result::ProtocolError, 404, "HTTP/2 404 Not Found", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Fetch(c.request);
        EXPECT_EQ(r->result(), c.result) << r->error();
        EXPECT_EQ(r->responseCode(), c.status);
        EXPECT_EQ(r->error(), c.error);
        if (!c.md5.empty()) {
            EXPECT_EQ(r->bodyMd5Hex().value_or(""), c.md5);
        }
    }
    std::string error;
    ASSERT_TRUE(streamed->CommitBodyFile(&error)) << error;
    std::ifstream in(target, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == big);
}

// The version query is sent with a certificate handler (a connection of its own, with a
// full handshake the handler sees); the list and the files after it go to the same host.
TEST_F(Http2Test, TheQuerysConnectionCarriesTheRequestsAfterIt) {
    fs::create_directories(dir_ / "stored");
    ServerProcess https(std::vector<std::string>{"--release", (dir_ / "res").string(), "--cert",
                                                   pki_.serverCert, "--key", pki_.serverKey});
    ServerProcess http(std::vector<std::string>{"--release", (dir_ / "res").string()});
    struct Case {
        const char* what;
        std::string base;
    };
    const Case cases[] = {
        {"nginx, HTTP/2 on TLS", front_->contentBase()},
        {"the reference server, HTTP/1.1 on TLS", https.contentBase()},
        {"the reference server, plain HTTP/1.1", http.contentBase()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto transport = std::make_shared<CurlTransport>();
        ScopedTransport scoped(transport);
        int asked = 0;
        auto query = WebRequest::Get(c.base + "s0");
        query->SetCertificateHandler(std::make_unique<AcceptStandard>(&asked));
        ASSERT_EQ(Fetch(query)->result(), Result::Success) << query->error();
        for (const char* name : {"s1", "s2", "big.bin"}) {
            auto r = WebRequest::Get(c.base + name);
            r->StreamBodyToFile((dir_ / "stored" / name).string());
            ASSERT_EQ(Fetch(r)->result(), Result::Success) << r->error();
        }
        EXPECT_EQ(asked, c.base.rfind("https", 0) == 0 ? 1 : 0);
        EXPECT_EQ(transport->connectionsOpened(), 1u);
    }
}

}  // namespace
