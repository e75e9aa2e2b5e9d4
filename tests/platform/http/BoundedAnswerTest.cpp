// Answers a hostile or broken server could send without end, over libcurl against small
// servers of the test's own: caps on bodies kept in memory, the free space a streamed
// body may take, and how far redirects are followed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/engine/Engine.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/RawServer.h"
#include "platform/testing/ServerProcess.h"

using namespace plat::http;
using plat::engine::Engine;
using plat::testing::RawServer;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Network cases script a raw answer in a handler, send a WebRequest to that server through the
// fixture's Run, which ticks the engine until the request is done, and then check the result, the
// error text and what is left in memory or on disk. Capped adds a memory limit and works for file
// URLs too, while the streaming cases write into the fixture's directory and look there for
// leftovers. HttpSettings is shared by the whole process, so a changed reserve lasts until
// TearDown puts the defaults back.
constexpr uint64_t kCap = 1u << 20;

// Sends `head`, then body pieces of 64 KiB (as chunks with `chunked`) until `total` bytes
// of them went (0: until the client gives up).
RawServer::Handler Answer(std::string head, uint64_t total = 0, bool chunked = false) {
    // Captures by value, because the handler runs after Answer has returned. A failed Send is what
    // ends the loop when total is 0.
    return [head, total, chunked](const RawServer::Request&, RawServer::Connection& c) {
        if (!c.Send(head)) return;
        const std::string bytes(64 * 1024, 'x');
        // The chunk header is hexadecimal: 10000 is 65536, the size of bytes, so the two change
        // together. No closing zero-length chunk is sent, so a chunked answer never counts as
        // complete.
        const std::string piece = chunked ? "10000\r\n" + bytes + "\r\n" : bytes;
        // Counts body bytes without the chunk framing and sends whole pieces only: kCap is met
        // exactly after 16 of them, another total would be rounded up to the next 64 KiB.
        for (uint64_t sent = 0; total == 0 || sent < total; sent += bytes.size())
            if (!c.Send(piece)) return;
    };
}

// Returns 0 when the file system cannot be asked, which the ASSERT_GT in the callers turns into a
// stopped test.
uint64_t FreeBytes(const fs::path& dir) {
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) != 0) return 0;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

class BoundedAnswerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name give each case a directory of its own, so FilesLeft sees
        // nothing from another case or a parallel run.
        dir_ = fs::temp_directory_path() /
               ("http-bounded-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        HttpSettings::Set(HttpSettings{});
        fs::remove_all(dir_);
    }
    // A request that is not done in time fails the test but does not stop it, so the returned
    // request may be unfinished.
    std::shared_ptr<WebRequest> Run(std::shared_ptr<WebRequest> r) {
        r->SendWebRequest();
        EXPECT_TRUE(ServerProcess::TickUntil(
            engine_, [&] { return r->isDone(); }, 60));
        return r;
    }
    std::shared_ptr<WebRequest> Capped(const std::string& url, uint64_t cap = kCap) {
        auto r = WebRequest::Get(url);
        r->SetMaxBodyBytes(cap);
        return Run(r);
    }
    // Lists whatever lies in the directory, so a partial file under another name than the target's
    // is noticed too.
    std::vector<std::string> FilesLeft() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
        return names;
    }

    Engine engine_;
    fs::path dir_;
};

struct CapCase {
    const char* name;
    std::string head;
    uint64_t total;  // body bytes the server sends, 0: without end
    // False means the whole body of kCap bytes must arrive.
    bool refused;
    bool chunked = false;
};

TEST_F(BoundedAnswerTest, BodiesKeptInMemoryStopAtTheirCap) {
    const std::string ok = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    const CapCase cases[] = {
        {"endless, no length", ok + "\r\n", 0, true},
        {"endless, chunked", ok + "Transfer-Encoding: chunked\r\n\r\n", 0, true, true},
        {"a length far beyond the cap", ok + "Content-Length: 1073741824\r\n\r\n", 0, true},
        {"an endless error answer",
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n", 0, true},
        {"exactly the cap", ok + "Content-Length: 1048576\r\n\r\n", kCap, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server(Answer(c.head, c.total, c.chunked));
        auto r = Capped(server.Url("/Version.txt"));
        if (c.refused) {
            EXPECT_EQ(r->result(), Result::DataProcessingError);
            // The number is kCap written out, as in the Content-Length of the last case; all of
            // them change together.
            EXPECT_EQ(r->error(), "The answer is larger than 1048576 bytes");
            EXPECT_TRUE(r->bodyTooLarge());
            // A refused answer hands out nothing, not even the part that arrived below the cap.
            EXPECT_TRUE(r->bytes().empty());
        } else {
            EXPECT_EQ(r->result(), Result::Success) << r->error();
            EXPECT_EQ(r->bytes().size(), kCap);
            EXPECT_FALSE(r->bodyTooLarge());
        }
    }
}

TEST_F(BoundedAnswerTest, LocalFilesBeyondTheCapAreNotRead) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // request reads it. One byte over the cap here and exactly the cap below pin the limit as
    // inclusive.
    std::ofstream(dir_ / "big.txt", std::ios::binary) << std::string(kCap + 1, 'b');
    std::ofstream(dir_ / "fits.txt", std::ios::binary) << std::string(kCap, 'f');
    auto big = Capped("file://" + (dir_ / "big.txt").string());
    EXPECT_EQ(big->result(), Result::DataProcessingError);
    EXPECT_EQ(big->error(), "The answer is larger than 1048576 bytes");
    EXPECT_TRUE(big->bodyTooLarge());
    auto fits = Capped("file://" + (dir_ / "fits.txt").string());
    EXPECT_EQ(fits->result(), Result::Success) << fits->error();
    EXPECT_EQ(fits->bytes().size(), kCap);
}

TEST_F(BoundedAnswerTest, AStreamedBodyLongerThanTheRoomLeftIsRefusedAtItsHeaders) {
    const uint64_t free = FreeBytes(dir_);
    ASSERT_GT(free, 0u);
    // The extra 1 GiB keeps the announced length too large even if some space is freed after the
    // measurement.
    RawServer server(Answer("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(free + (1ull << 30)) + "\r\n\r\n"));
    auto r = WebRequest::Get(server.Url("/big.ab"));
    r->StreamBodyToFile((dir_ / "big.ab").string(), std::string(32, 'a'));
    Run(r);
    EXPECT_EQ(r->result(), Result::DataProcessingError);
    EXPECT_THAT(r->storageError(), HasSubstr("no room for " + (dir_ / "big.ab").string()));
    EXPECT_THAT(r->storageError(), HasSubstr("kept free"));
    r->Dispose();
    EXPECT_THAT(FilesLeft(), ::testing::IsEmpty());
}

TEST_F(BoundedAnswerTest, AStreamedBodyOfUnknownLengthStopsAtTheReserve) {
    // The reserve leaves room for a few MiB only: the endless body must stop there.
    const uint64_t free = FreeBytes(dir_);
    // Also keeps the subtraction below from wrapping around, as the values are unsigned.
    ASSERT_GT(free, 64ull << 20);
    HttpSettings s;
    // With 100 MiB free the reserve becomes 92 MiB, which leaves the body about 8 MiB of the 512
    // MiB on offer.
    s.storageReserveBytes = free - (8ull << 20);
    HttpSettings::Set(s);
    // Bounded, so a machine whose free space grows meanwhile still ends the test.
    RawServer server(Answer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 512ull << 20));
    auto r = WebRequest::Get(server.Url("/endless.ab"));
    r->StreamBodyToFile((dir_ / "endless.ab").string(), std::string(32, 'b'));
    Run(r);
    EXPECT_EQ(r->result(), Result::DataProcessingError);
    EXPECT_THAT(r->storageError(), HasSubstr("no room for " + (dir_ / "endless.ab").string()));
    r->Dispose();
    EXPECT_THAT(FilesLeft(), ::testing::IsEmpty());
}

TEST_F(BoundedAnswerTest, AtMostFiveRedirectsAreFollowed) {
    // "/hop/N" sends the client on to "/hop/N-1"; "/hop/0" answers.
    RawServer server([](const RawServer::Request& req, RawServer::Connection& c) {
        // "/hop/" has five characters, so "/hop/5" yields 5.
        int n = std::stoi(req.target.substr(5));
        if (n == 0) {
            c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nhere");
            return;
        }
        c.Send("HTTP/1.1 302 Found\r\nConnection: close\r\nContent-Length: 0\r\nLocation: /hop/" +
               std::to_string(n - 1) + "\r\n\r\n");
    });
    // Five redirects lead from 5 down to 0, which is just allowed; starting at 6 needs one more.
    auto five = Run(WebRequest::Get(server.Url("/hop/5")));
    EXPECT_EQ(five->result(), Result::Success) << five->error();
    EXPECT_EQ(five->text(), "here");
    auto six = Run(WebRequest::Get(server.Url("/hop/6")));
    EXPECT_EQ(six->result(), Result::ConnectionError);
    EXPECT_EQ(six->error(), "More than 5 redirects");
}

}  // namespace
