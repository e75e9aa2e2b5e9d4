// BodyFetch against the reference server: the completion is handed over on the thread
// that ended the transfer (no frame runs), the body is taken once and stored from any
// thread; a cancelled fetch never calls back and keeps its partial file; a local file
// completes inside Start().
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/engine/Files.h"
#include "platform/http/ArrivedBody.h"
#include "platform/http/BodyFetch.h"
#include "platform/testing/ServedRelease.h"
#include "platform/testing/ServerProcess.h"
#include "platform/testing/TestBytes.h"

using namespace plat::http;
namespace fs = std::filesystem;

namespace {

class BodyFetchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        body_ = RandomBytes(3u << 20, 21);
        release_ = std::make_unique<ServedRelease>("body-fetch", [](const fs::path& rel) {
            std::ofstream(rel / "big.bin", std::ios::binary) << body_;
        });
    }
    static void TearDownTestSuite() { release_.reset(); }
    void SetUp() override { out_ = release_->NewOutput(); }
    void TearDown() override { release_->server().ClearFaults(); }

    std::shared_ptr<BodyFetch> Make(const std::string& url, const fs::path& target) {
        BodyFetch::Options o;
        o.url = url;
        o.file.target = target.string();
        o.file.expectedMd5 = Md5Hex(body_);
        o.settings = HttpSettings::Current();
        return BodyFetch::Make(std::move(o));
    }
    // Waits (real time, no frame) for `done` to have run; the bound only keeps a broken
    // build from hanging.
    bool WaitDone() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return done_; });
    }
    std::function<void()> Done() {
        return [this] {
            std::lock_guard lock(mutex_);
            doneThread_ = std::this_thread::get_id();
            done_ = true;
            cv_.notify_all();
        };
    }

    fs::path out_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread::id doneThread_;
    static inline std::unique_ptr<ServedRelease> release_;
    static inline std::string body_;
};

TEST_F(BodyFetchTest, TheArrivalIsHandedOverOnTheTransportsThreadAndStoredFromAnother) {
    auto fetch = Make(release_->server().contentBase() + "big.bin", out_ / "big.bin");
    fetch->Start(Done());
    ASSERT_TRUE(WaitDone());
    EXPECT_NE(doneThread_, std::this_thread::get_id());
    EXPECT_EQ(fetch->result(), Result::Success);
    EXPECT_EQ(fetch->downloadedBytes(), static_cast<int64_t>(body_.size()));
    std::unique_ptr<ArrivedBody> body;
    std::thread([&] { body = fetch->TakeBody(); }).join();
    ASSERT_TRUE(body);
    EXPECT_EQ(fetch->TakeBody(), nullptr);  // once only
    EXPECT_EQ(body->md5Hex(), Md5Hex(body_));
    EXPECT_EQ(body->length(), body_.size());
    EXPECT_FALSE(fs::exists(out_ / "big.bin"));  // nothing in place before the commit
    std::string error;
    std::thread([&] { EXPECT_TRUE(body->Commit(&error)) << error; }).join();
    EXPECT_EQ(plat::engine::ReadFileText((out_ / "big.bin").string()), body_);
    EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 1);
}

TEST_F(BodyFetchTest, ACancelledFetchNeverCallsBackAndKeepsItsPartialFile) {
    // Half the body, then the server stalls: the cancel meets the transfer mid-body.
    release_->server().AddFault(
        R"({"path":"/res/big.bin","kind":"stall","after":1572864,"seconds":20})");
    auto fetch = Make(release_->server().contentBase() + "big.bin", out_ / "big.bin");
    fetch->Start(Done());
    for (int i = 0; i < 6000 && fetch->downloadedBytes() < (1 << 20); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(fetch->downloadedBytes(), 1 << 20);
    fetch->Cancel();
    fetch.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(done_);
    }
    // The bytes that came are kept for the next attempt, under the partial file's name.
    const fs::path partial = PartialPathFor((out_ / "big.bin").string(), Md5Hex(body_));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(out_ / "big.bin"));
}

TEST_F(BodyFetchTest, ALocalFileCompletesInsideStartOnTheCallingThread) {
    auto fetch = Make("file://" + (release_->rel() / "big.bin").string(), out_ / "copy.bin");
    fetch->Start(Done());
    EXPECT_TRUE(done_);
    EXPECT_EQ(doneThread_, std::this_thread::get_id());
    auto body = fetch->TakeBody();
    ASSERT_TRUE(body);
    EXPECT_EQ(body->md5Hex(), Md5Hex(body_));
    ASSERT_TRUE(body->Commit());
    EXPECT_EQ(plat::engine::ReadFileText((out_ / "copy.bin").string()), body_);
}

}  // namespace
