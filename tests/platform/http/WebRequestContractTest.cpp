// One contract, two transports: the same cases run on the scripted fake and on libcurl
// against the reference server, so the fake cannot drift from the real client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/crypto/Digests.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/http/TransferLane.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/FakeTransport.h"
#include "platform/testing/TestBytes.h"
#include "platform/testing/ServerProcess.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;

namespace {

// What a case needs from a backend: URLs that answer in a given way.
class Backend {
public:
    // The fixture deletes its backend through a pointer to this base.
    virtual ~Backend() = default;
    virtual std::string Serving(const std::string& name, const std::string& body) = 0;
    virtual std::string Missing(const std::string& name) = 0;
    // The first request to the URL gets the status and the next one gets the body.
    virtual std::string FailingOnce(const std::string& name, int status,
                                    const std::string& body) = 0;
    virtual std::string Unreachable() = 0;
    // A URL whose answer is held back until Release() (the fake answers only when ticked).
    virtual std::string Held(const std::string& name, const std::string& body) = 0;
    virtual void Release() = 0;
    virtual bool Wait(Engine& engine, const std::function<bool()>& done) = 0;
};

// Answers are registered per URL before the request is sent, and nothing goes over a network.
class FakeBackend : public Backend {
public:
    std::string Serving(const std::string& name, const std::string& body) override {
        std::string url = "http://fake/res/" + name;
        fake_->On(url, FakeTransport::Reply::Ok(body));
        return url;
    }
    std::string Missing(const std::string& name) override {
        std::string url = "http://fake/res/" + name;
        fake_->On(url, FakeTransport::Reply::Status(404, "not found\n"));
        return url;
    }
    std::string FailingOnce(const std::string& name, int status, const std::string& body) override {
        std::string url = "http://fake/res/" + name;
        // Replies to one URL are used in the order they were added, so the failure has to be
        // registered before the success.
        fake_->On(url, FakeTransport::Reply::Status(status));
        fake_->On(url, FakeTransport::Reply::Ok(body));
        return url;
    }
    std::string Unreachable() override {
        fake_->On("http://127.0.0.1:1/x",
                  FakeTransport::Reply::ConnectionFailure("Couldn't connect to server"));
        return "http://127.0.0.1:1/x";
    }
    // An ordinary reply is enough here: it is not delivered until Wait ticks the engine, so there
    // is nothing for Release to do.
    std::string Held(const std::string& name, const std::string& body) override {
        return Serving(name, body);
    }
    void Release() override {}
    bool Wait(Engine& engine, const std::function<bool()>& done) override {
        return engine.TickUntil(done, 10, 0.1);
    }

private:
    // Installed while the backend is being built, which SetUp does before the test body can create
    // a request.
    FakeTransport::Installed fake_ = FakeTransport::Install();
};

// One server and one directory serve the whole suite, although each case gets its own backend
// object. Files stay from case to case, so a name used by one case is visible to the later ones.
class RealBackend : public Backend {
public:
    static void Start() {
        dir_ = fs::temp_directory_path() / ("http-contract-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        server_ =
            std::make_unique<ServerProcess>(std::vector<std::string>{"--release", dir_.string()});
    }
    static void Stop() {
        // The server stops before the directory it serves is removed.
        server_.reset();
        fs::remove_all(dir_);
    }
    std::string Serving(const std::string& name, const std::string& body) override {
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before the URL is handed out. Binary mode keeps the bytes unchanged.
        std::ofstream(dir_ / name, std::ios::binary) << body;
        return server_->contentBase() + name;
    }
    // Creates nothing and relies on no case having served a file of that name.
    std::string Missing(const std::string& name) override { return server_->contentBase() + name; }
    std::string FailingOnce(const std::string& name, int status, const std::string& body) override {
        std::string url = Serving(name, body);
        // The file is already in place, and a count of 1 makes the fault cover a single answer.
        // For "flaky.bin" and 503 the rule reads
        // {"path":"/res/flaky.bin","kind":"status","count":1,"status":503}. The name goes in
        // unescaped, so it must not contain quotes or backslashes.
        server_->AddFault(R"({"path":"/res/)" + name + R"(","kind":"status","count":1,"status":)" +
                          std::to_string(status) + "}");
        return url;
    }
    // Counts on nothing listening on port 1 of the local machine, so that the connection is
    // refused.
    std::string Unreachable() override { return "http://127.0.0.1:1/x"; }
    // A stall far longer than any case, ended by clearing the faults.
    std::string Held(const std::string& name, const std::string& body) override {
        std::string url = Serving(name, body);
        server_->AddFault(R"({"path":"/res/)" + name + R"(","kind":"stall","count":1,"seconds":600})");
        return url;
    }
    // Clears all faults on the server, not just the stalls, so a case should not call it while it
    // still needs another fault.
    void Release() override { server_->ClearFaults(); }
    bool Wait(Engine& engine, const std::function<bool()>& done) override {
        return ServerProcess::TickUntil(engine, done);
    }

private:
    static inline fs::path dir_;
    static inline std::unique_ptr<ServerProcess> server_;
};

class WebRequestContract : public ::testing::TestWithParam<std::string> {
protected:
    // Runs once for both parameters, so the real server is started even when only the fake cases
    // are selected.
    static void SetUpTestSuite() { RealBackend::Start(); }
    static void TearDownTestSuite() { RealBackend::Stop(); }
    void SetUp() override {
        // Only "fake" is compared, so any other parameter value would run on the real server.
        if (GetParam() == "fake")
            backend_ = std::make_unique<FakeBackend>();
        else
            backend_ = std::make_unique<RealBackend>();
    }
    std::shared_ptr<WebRequest> Fetch(const std::string& url) {
        auto r = WebRequest::Get(url);
        r->SendWebRequest();
        // Nothing has ticked the engine yet, so a request that is already done would have
        // completed inside SendWebRequest. Callers may rely on having that frame to themselves.
        EXPECT_FALSE(r->isDone()) << "completed inside the sending frame";
        EXPECT_TRUE(backend_->Wait(engine_, [&] { return r->isDone(); })) << url;
        return r;
    }
    // Declared before the backend and therefore destroyed after it.
    Engine engine_;
    std::unique_ptr<Backend> backend_;
};

TEST_P(WebRequestContract, SuccessGivesTheWholeBodyAsBytesAndText) {
    std::string body = "version,1.0.3\nAndroid,0123\n";
    auto r = Fetch(backend_->Serving("ok.txt", body));
    EXPECT_EQ(r->result(), Result::Success);
    EXPECT_EQ(r->error(), "");
    EXPECT_EQ(r->responseCode(), 200);
    EXPECT_EQ(r->text(), body);
    EXPECT_EQ(r->bytes(), std::vector<uint8_t>(body.begin(), body.end()));
}

TEST_P(WebRequestContract, MissingFileIsAProtocolErrorWithTheStatusLine) {
    auto r = Fetch(backend_->Missing("absent.bin"));
    EXPECT_EQ(r->result(), Result::ProtocolError);
    EXPECT_EQ(r->error(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(r->responseCode(), 404);
}

TEST_P(WebRequestContract, ServerErrorThenSuccessOnTheNextRequest) {
    std::string url = backend_->FailingOnce("flaky.bin", 503, "fine");
    auto first = Fetch(url);
    // This also shows that a request does not retry by itself, since a hidden second attempt would
    // have received "fine".
    EXPECT_EQ(first->result(), Result::ProtocolError);
    EXPECT_EQ(first->error(), "HTTP/1.1 503 Service Unavailable");
    auto second = Fetch(url);
    EXPECT_EQ(second->result(), Result::Success);
    EXPECT_EQ(second->text(), "fine");
}

TEST_P(WebRequestContract, UnreachableServerIsAConnectionError) {
    auto r = Fetch(backend_->Unreachable());
    EXPECT_EQ(r->result(), Result::ConnectionError);
    EXPECT_FALSE(r->error().empty());
    // Zero stands for no HTTP answer at all, unlike the 404 and 503 above, where a status did
    // arrive.
    EXPECT_EQ(r->responseCode(), 0);
    EXPECT_TRUE(r->bytes().empty());
}

std::string HexMd5(const std::string& bytes) {
    return plat::crypto::Md5Hex(bytes);
}

// The digest has to be switched on before sending, because EnableBodyDigest throws once the
// request is under way.
std::shared_ptr<WebRequest> FetchDigested(Backend& backend, Engine& engine,
                                          const std::string& url) {
    auto r = WebRequest::Get(url);
    r->EnableBodyDigest();
    r->SendWebRequest();
    EXPECT_TRUE(backend.Wait(engine, [&] { return r->isDone(); })) << url;
    return r;
}

TEST_P(WebRequestContract, BodyDigestIsTheMd5OfTheBytesOnlyWhenAskedFor) {
    // Large enough to arrive in many pieces over a socket.
    std::string body(3 * 1024 * 1024 + 17, '\0');
    // i * 131 alone repeats its low byte every 256 bytes. The shifted term changes every 512, so
    // byte 0 is 0 and byte 512 is 1, and neighbouring blocks that were swapped or lost would show.
    // The 17 extra bytes leave the last 64-byte MD5 block partly filled.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::string url = backend_->Serving("digest.bin", body);
    auto digested = FetchDigested(*backend_, engine_, url);
    ASSERT_EQ(digested->result(), Result::Success);
    ASSERT_EQ(digested->text(), body);
    EXPECT_EQ(digested->bodyMd5Hex(), HexMd5(body));
    digested->Dispose();
    // Dispose gives up the digest too, so it must be read before that.
    EXPECT_EQ(digested->bodyMd5Hex(), std::nullopt);

    auto plain = Fetch(url);
    EXPECT_EQ(plain->text(), body);
    EXPECT_EQ(plain->bodyMd5Hex(), std::nullopt);
    EXPECT_THROW(plain->EnableBodyDigest(), std::logic_error);

    auto empty = FetchDigested(*backend_, engine_, backend_->Serving("empty.bin", ""));
    // An empty body still has a digest, the MD5 of no bytes, and is thus told apart from nullopt,
    // which means that there is no digest.
    EXPECT_EQ(empty->bodyMd5Hex(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_P(WebRequestContract, BodyDigestOfLargeBodiesFetchedTogetherMatchesEach) {
    // Several megabytes with a known length each, in flight at the same time.
    std::vector<std::string> bodies;
    std::vector<std::shared_ptr<WebRequest>> requests;
    for (int k = 0; k < 3; ++k) {
        // The lengths are 8388608, 8388613 and 8388618 bytes, and the factor k changes the pattern
        // too, so a piece that ended up in the wrong request would alter its text and digest.
        std::string body(8 * 1024 * 1024 + 5 * k, '\0');
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>((i * (37 + k)) ^ (i >> 11));
        auto r = WebRequest::Get(backend_->Serving("large" + std::to_string(k) + ".bin", body));
        r->EnableBodyDigest();
        r->SendWebRequest();
        requests.push_back(r);
        bodies.push_back(std::move(body));
    }
    // One given up half-way must not disturb the others.
    auto dropped = WebRequest::Get(backend_->Serving("dropped.bin", bodies[0]));
    dropped->EnableBodyDigest();
    dropped->SendWebRequest();
    // Disposed without a tick in between, while the other three are still running. Its own outcome
    // is not checked.
    dropped->Dispose();
    ASSERT_TRUE(backend_->Wait(engine_, [&] {
        return std::all_of(requests.begin(), requests.end(), [](auto& r) { return r->isDone(); });
    }));
    for (size_t k = 0; k < requests.size(); ++k) {
        ASSERT_EQ(requests[k]->result(), Result::Success) << k;
        ASSERT_EQ(requests[k]->bytes().size(), bodies[k].size()) << k;
        // A plain comparison keeps megabytes of text out of the failure message.
        EXPECT_TRUE(requests[k]->text() == bodies[k]) << k;
        EXPECT_EQ(requests[k]->bodyMd5Hex(), HexMd5(bodies[k])) << k;
    }
}

TEST_P(WebRequestContract, BodyDigestCoversAnErrorBodyButNotAFailedConnection) {
    auto missing = FetchDigested(*backend_, engine_, backend_->Missing("gone.bin"));
    ASSERT_EQ(missing->result(), Result::ProtocolError);
    // Compared with the text that arrived, because the two backends need not send the same 404
    // page.
    EXPECT_EQ(missing->bodyMd5Hex(), HexMd5(missing->text()));
    auto unreachable = FetchDigested(*backend_, engine_, backend_->Unreachable());
    ASSERT_EQ(unreachable->result(), Result::ConnectionError);
    EXPECT_EQ(unreachable->bodyMd5Hex(), std::nullopt);
}

TEST(WebRequestDigest, LocalFileBodyIsDigestedToo) {
    Engine engine;
    fs::path path = fs::temp_directory_path() / ("digest-local-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << "local bytes";
    // The temp path is absolute, so the URL gets its third slash from the path itself.
    auto r = WebRequest::Get("file://" + path.string());
    r->EnableBodyDigest();
    r->SendWebRequest();
    EXPECT_TRUE(engine.TickUntil([&] { return r->isDone(); }, 10, 0.1));
    EXPECT_EQ(r->text(), "local bytes");
    EXPECT_EQ(r->bodyMd5Hex(), HexMd5("local bytes"));
    fs::remove(path);
}

// The parameter doubles as the test name suffix, so it may hold only letters, digits and
// underscores. The cases defined further down run on both transports as well, since googletest
// expands parameters when it registers the tests at start-up.
INSTANTIATE_TEST_SUITE_P(Transports, WebRequestContract, ::testing::Values("fake", "curl"),
                         [](const auto& info) { return info.param; });

}  // namespace

namespace {

TEST_P(WebRequestContract, AStreamedBodyIsAFileBesideItsTargetUntilCommitted) {
    std::string body(300000, 's');
    fs::path out = fs::temp_directory_path() /
                   ("http-contract-out-" + GetParam() + std::to_string(::getpid()));
    // Removes leftovers of an earlier run. The subdirectory "d" is not created here, so streaming
    // has to create it.
    fs::remove_all(out);
    fs::path target = out / "d" / "s.bin";
    auto r = WebRequest::Get(backend_->Serving("s.bin", body));
    r->StreamBodyToFile(target.string(), Md5Hex(body));
    r->SendWebRequest();
    ASSERT_TRUE(backend_->Wait(engine_, [&] { return r->isDone(); }));
    ASSERT_EQ(r->result(), Result::Success) << r->error();
    // The body went to the file and not to memory, yet the byte count and the digest below are
    // still reported, the latter without EnableBodyDigest.
    EXPECT_TRUE(r->bytes().empty());
    EXPECT_EQ(fs::path(r->bodyFilePath()).parent_path(), target.parent_path());
    EXPECT_EQ(r->bodyFileLength(), body.size());
    EXPECT_EQ(r->downloadedBytes(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(r->bodyMd5Hex(), Md5Hex(body));
    // Even a complete download must stay invisible under the target name until CommitBodyFile.
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(r->CommitBodyFile());
    EXPECT_EQ(fs::file_size(target), body.size());
    // A request let go without a commit takes its file with it.
    auto dropped = WebRequest::Get(backend_->Serving("s.bin", body));
    dropped->StreamBodyToFile((out / "d" / "other.bin").string());
    dropped->SendWebRequest();
    ASSERT_TRUE(backend_->Wait(engine_, [&] { return dropped->isDone(); }));
    // Proves that there was a file, without which the count after the reset would say nothing.
    ASSERT_FALSE(dropped->bodyFilePath().empty());
    dropped.reset();
    // The one entry left is the committed s.bin, so neither request has left a temporary file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(out / "d"), fs::directory_iterator{}), 1);
    fs::remove_all(out);
}

TEST_P(WebRequestContract, ALaneCarriesItsLimitAndLetsTheNextGoWhenOneEnds) {
    auto lane = std::make_shared<TransferLane>(2);
    std::vector<std::shared_ptr<WebRequest>> requests;
    for (int i = 0; i < 6; ++i) {
        std::string name = "lane" + std::to_string(i);
        // The first two hold their places until the counts below are read.
        std::string body = "body of " + name;
        requests.push_back(
            WebRequest::Get(i < 2 ? backend_->Held(name, body) : backend_->Serving(name, body)));
        // The lane is set before sending, as it decides at that moment whether the request starts
        // or waits.
        requests.back()->SetLane(lane);
    }
    // The third one is given up while it waits, the first while it is carried: neither
    // blocks the lane.
    for (auto& r : requests) r->SendWebRequest();
    // Read before any tick: of six requests, two fill the limit and four queue.
    EXPECT_EQ(lane->carried(), 2u);
    EXPECT_EQ(lane->waiting(), 4u);
    // Request 2 leaves the queue without having held a place, while request 0 has to give its
    // place back.
    requests[2]->Dispose();
    requests[0]->Dispose();
    backend_->Release();
    size_t most = 0;
    // A place comes back just after its request's answer is handed over: wait for that too.
    ASSERT_TRUE(backend_->Wait(engine_, [&] {
        // Sampled each time the wait checks its condition, so a brief excess between two checks
        // could go unnoticed.
        most = std::max(most, lane->carried());
        // Covers requests 3 to 5, with request 1 added below. Requests 0 and 2 were disposed and
        // are left out.
        return std::all_of(requests.begin() + 3, requests.end(),
                           [](const auto& r) { return r->isDone(); }) &&
               requests[1]->isDone() && lane->carried() == 0;
    }));
    EXPECT_LE(most, 2u);
    for (int i : {1, 3, 4, 5}) {
        EXPECT_EQ(requests[i]->result(), Result::Success) << i << " " << requests[i]->error();
        EXPECT_EQ(requests[i]->text(), "body of lane" + std::to_string(i));
    }
    // A request given up in the queue still ends with an error, although no transport had carried
    // it.
    EXPECT_EQ(requests[2]->error(), "Request aborted");
    EXPECT_EQ(lane->carried(), 0u);
    EXPECT_EQ(lane->waiting(), 0u);
}

// The current time is passed in, so the results do not depend on when the test runs. The past date
// lies 1600 seconds before now and gives 0 instead of a negative wait.
TEST(RetryAfterTest, SecondsOrAnHttpDate) {
    std::time_t now = 1798000000;  // Wed, 23 Dec 2026 04:26:40 GMT
    struct Case {
        const char* value;
        // nullopt means that the header is unusable, which differs from 0.0, a valid request to
        // retry at once. Negative and fractional seconds count as unusable, while surrounding
        // blanks are accepted.
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"120", 120.0},
        {" 0 ", 0.0},
        {"Wed, 23 Dec 2026 04:27:40 GMT", 60.0},
        {"Wed, 23 Dec 2026 04:00:00 GMT", 0.0},  // already past
        {"-5", std::nullopt},
        {"soon", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ParseRetryAfter(c.value, now), c.seconds);
    }
}

}  // namespace
