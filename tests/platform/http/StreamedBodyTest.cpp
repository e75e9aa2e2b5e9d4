// Bodies streamed into a file beside their target, against the reference server: the
// digest on the same pass, nothing stored until the owner commits, resume inside a file
// (206 / 200 / changed validator / range past the end), and a kill mid-write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "e2e/ChildProcess.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Files.h"
#include "platform/http/WebRequest.h"
#include "platform/testing/ServedRelease.h"
#include "platform/testing/ServerProcess.h"
#include "platform/testing/TestBytes.h"

using namespace plat::http;
using plat::engine::Engine;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// Streams served files to disk through WebRequest and checks the folder after transfers that
// succeed, break off or are killed. The suite creates two random bodies once and serves them from
// one shared release, while each test gets an output folder of its own. Stream sends a request and
// ticks the engine until it is done; the test then commits the file to its target or disposes of
// the request. Bytes of a broken transfer wait in a partial file whose path follows from the
// target and the expected digest, so a later request with the same pair picks them up. The kill
// tests start this same binary again as a child that runs only StreamedBodyChild.
std::string ReadAll(const fs::path& p) {
    return plat::engine::ReadFileText(p.string());
}

// Files in `dir` other than `keep`.
std::vector<std::string> Leftovers(const fs::path& dir, const std::string& keep = {}) {
    std::vector<std::string> out;
    // Names directly in the folder, in whatever order the file system gives. Tests that compare
    // them in order therefore expect a single name.
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename() != keep) out.push_back(entry.path().filename().string());
    return out;
}

class StreamedBodyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 6 * 1048576 = 6291456 bytes, well beyond the points at which the tests cut this body.
        big_ = RandomBytes(6u << 20, 11);
        // The two sizes lie on different sides of the limit for keeping validators: a partial of
        // this body has no meta file, one of the big body does.
        small_ = RandomBytes(40000, 12);
        release_ = std::make_unique<ServedRelease>("http-stream", [](const fs::path& rel) {
            std::ofstream(rel / "big.bin", std::ios::binary) << big_;
            std::ofstream(rel / "small.bin", std::ios::binary) << small_;
        });
    }
    static void TearDownTestSuite() { release_.reset(); }
    // The tests reuse names such as big.bin, so in a shared folder one test would resume from the
    // partial of another.
    void SetUp() override { out_ = release_->NewOutput(); }
    // The server serves the whole suite; a fault not yet used up would hit the next test.
    void TearDown() override { release_->server().ClearFaults(); }

    std::shared_ptr<WebRequest> Stream(const std::string& name, const fs::path& target,
                                       const std::string& md5, double timeout = 60) {
        auto r = WebRequest::Get(release_->server().contentBase() + name);
        // The target and digest are given before sending, since they decide which kept bytes the
        // request can continue.
        r->StreamBodyToFile(target.string(), md5);
        r->SendWebRequest();
        // A timeout marks the test as failed but still returns the request, so callers check its
        // result themselves.
        EXPECT_TRUE(ServerProcess::TickUntil(
            engine_, [&] { return r->isDone(); }, timeout));
        return r;
    }
    // Valid for the big body only; tests with other content work out the path from their own
    // digest.
    std::string Partial(const fs::path& target) const {
        return PartialPathFor(target.string(), Md5Hex(big_));
    }

    Engine engine_;
    fs::path out_;
    static inline std::unique_ptr<ServedRelease> release_;
    static inline std::string big_, small_;
};

TEST_F(StreamedBodyTest, TheBodyLandsInAFileBesideTheTargetAndIsStoredOnlyOnCommit) {
    // The test does not create the folder "sub"; the transfer has to do so before its first write.
    fs::path target = out_ / "sub" / "big.bin";
    auto r = Stream("big.bin", target, Md5Hex(big_));
    ASSERT_EQ(r->result(), Result::Success) << r->error();
    EXPECT_TRUE(r->bytes().empty());  // nothing of it in memory
    // A file in the target's own folder can be renamed onto it without being copied.
    EXPECT_EQ(fs::path(r->bodyFilePath()).parent_path(), target.parent_path());
    EXPECT_EQ(r->bodyFileLength(), big_.size());
    EXPECT_EQ(r->bodyMd5Hex(), Md5Hex(big_));
    EXPECT_EQ(r->downloadedBytes(), static_cast<int64_t>(big_.size()));
    EXPECT_EQ(r->expectedBytes(), static_cast<int64_t>(big_.size()));
    // A complete and correct body still does not appear under its real name until the commit.
    EXPECT_FALSE(fs::exists(target));
    std::string error;
    ASSERT_TRUE(r->CommitBodyFile(&error)) << error;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(ReadAll(target) == big_);
    // The commit leaves neither the partial nor its meta file behind.
    EXPECT_THAT(Leftovers(target.parent_path()), ::testing::ElementsAre("big.bin"));
    EXPECT_FALSE(r->CommitBodyFile(&error));  // once only
}

TEST_F(StreamedBodyTest, ABodyThatFailsItsDigestIsNeverStored) {
    fs::path target = out_ / "big.bin";
    std::ofstream(target) << "the copy in use";
    release_->server().AddFault(R"({"path":"/res/big.bin","kind":"corrupt","count":1})");
    auto r = Stream("big.bin", target, Md5Hex(big_));
    // Damaged bytes do not make the transfer fail. Success says that the body arrived, and
    // comparing the digest is left to the owner.
    ASSERT_EQ(r->result(), Result::Success);
    EXPECT_NE(r->bodyMd5Hex(), Md5Hex(big_));
    r->Dispose();  // the owner compared the digest and let it go
    EXPECT_EQ(ReadAll(target), "the copy in use");
    // No partial is kept for those bytes either: the next attempt starts afresh.
    EXPECT_THAT(Leftovers(out_), ::testing::ElementsAre("big.bin"));
}

TEST_F(StreamedBodyTest, ABrokenTransferResumesWithARangeRequest) {
    fs::path target = out_ / "big.bin";
    // The connection is cut once, after 3000000 of the 6291456 bytes.
    release_->server().AddFault(
        R"({"path":"/res/big.bin","kind":"drop","count":1,"after":3000000})");
    auto first = Stream("big.bin", target, Md5Hex(big_));
    EXPECT_EQ(first->result(), Result::ConnectionError);
    // A broken transfer offers no body file, so its bytes cannot be mistaken for a complete one.
    EXPECT_EQ(first->bodyFilePath(), "");
    // Lets go of the partial. While the first request held it, the second would write to a file of
    // its own and resume nothing.
    first->Dispose();
    ASSERT_TRUE(fs::exists(Partial(target)));
    EXPECT_EQ(fs::file_size(Partial(target)), 3000000u);
    EXPECT_FALSE(fs::exists(target));

    auto second = Stream("big.bin", target, Md5Hex(big_));
    ASSERT_EQ(second->result(), Result::Success) << second->error();
    EXPECT_EQ(second->responseCode(), 206);
    // The second answer carries only the remaining 3291456 bytes.
    EXPECT_EQ(second->resumedBytes(), 3000000u);
    // The digest covers the kept bytes as well as the new ones, or it would not equal that of the
    // whole body.
    EXPECT_EQ(second->bodyMd5Hex(), Md5Hex(big_));
    ASSERT_TRUE(second->CommitBodyFile());
    EXPECT_TRUE(ReadAll(target) == big_);
    EXPECT_THAT(Leftovers(out_), ::testing::ElementsAre("big.bin"));
}

TEST_F(StreamedBodyTest, ASmallBodyIsKeptWithoutItsValidatorsAndResumed) {
    fs::path target = out_ / "small.bin";
    // Worked out here because the fixture's Partial uses the big body's digest.
    std::string partial = PartialPathFor(target.string(), Md5Hex(small_));
    release_->server().AddFault(
        R"({"path":"/res/small.bin","kind":"drop","count":1,"after":10000})");
    auto first = Stream("small.bin", target, Md5Hex(small_));
    EXPECT_EQ(first->result(), Result::ConnectionError);
    first->Dispose();
    // The bytes only: a body this small keeps no file of validators beside them.
    EXPECT_THAT(Leftovers(out_), ::testing::ElementsAre(fs::path(partial).filename().string()));
    EXPECT_EQ(fs::file_size(partial), 10000u);

    auto second = Stream("small.bin", target, Md5Hex(small_));
    ASSERT_EQ(second->result(), Result::Success) << second->error();
    // The range is honoured although no validator was kept. The digest of the joined file is what
    // shows that both parts belong together.
    EXPECT_EQ(second->responseCode(), 206);
    EXPECT_EQ(second->resumedBytes(), 10000u);
    EXPECT_EQ(second->bodyMd5Hex(), Md5Hex(small_));
    ASSERT_TRUE(second->CommitBodyFile());
    EXPECT_TRUE(ReadAll(target) == small_);
    EXPECT_THAT(Leftovers(out_), ::testing::ElementsAre("small.bin"));
}

TEST_F(StreamedBodyTest, AWholeBodyAwaitingItsOwnerIsNotStartedOverByAnotherTransfer) {
    fs::path target = out_ / "big.bin";
    auto a = Stream("big.bin", target, Md5Hex(big_));
    ASSERT_EQ(a->result(), Result::Success) << a->error();
    // Not stored yet: a second transfer for the same file must leave a's bytes alone.
    auto b = Stream("big.bin", target, Md5Hex(big_));
    ASSERT_EQ(b->result(), Result::Success) << b->error();
    // The second transfer found the partial held and fetched everything from offset 0.
    EXPECT_EQ(b->responseCode(), 200);
    EXPECT_NE(b->bodyFilePath(), a->bodyFilePath());
    // Read after the second transfer has ended, so any write of it into this file would show.
    EXPECT_TRUE(ReadAll(a->bodyFilePath()) == big_);
    ASSERT_TRUE(a->CommitBodyFile());
    // The second commit replaces the first one's file with equal bytes; neither fails because the
    // target exists.
    ASSERT_TRUE(b->CommitBodyFile());
    EXPECT_TRUE(ReadAll(target) == big_);
    EXPECT_THAT(Leftovers(out_), ::testing::ElementsAre("big.bin"));
}

TEST_F(StreamedBodyTest, AnAnswerThatCannotContinueTheKeptBytesStartsOver) {
    struct Case {
        const char* name;
        const char* fault;  // on the second request
        bool changeFile;    // a new version of the file between the two requests
        long status;        // of the answer that completed
    };
    const Case cases[] = {
        // The server ignores Range: 200 with the whole body.
        {"200 instead of 206", R"({"path":"/res/v.bin","kind":"norange","count":1})", false, 200},
        // If-Range names the old version: the server sends all of the new one.
        {"changed file, If-Range honoured", nullptr, true, 200},
        // A server that ignores If-Range sends a 206 with another ETag: the client sees
        // the validator change and asks again for the whole file.
        {"changed validator in a 206", R"({"path":"/res/v.bin","kind":"noifrange","count":1})",
         true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both versions have the same length, so the size cannot give the change away.
        std::string v1 = RandomBytes(400000, 1), v2 = RandomBytes(400000, 2);
        fs::path served = release_->rel() / "v.bin";
        std::ofstream(served, std::ios::binary | std::ios::trunc) << v1;
        // The case name is part of the target, so no case finds the partial or the file of
        // another.
        fs::path target = out_ / (std::string("v-") + std::to_string(c.status) + c.name);
        // The list's digest is the new one; a partial of it was kept from the old file.
        std::string want = c.changeFile ? v2 : v1;
        release_->server().AddFault(
            R"({"path":"/res/v.bin","kind":"drop","count":1,"after":100000})");
        auto cut = Stream("v.bin", target, Md5Hex(want));
        ASSERT_EQ(cut->result(), Result::ConnectionError);
        cut->Dispose();
        // All cases start from the same state: 100000 kept bytes under the digest of the wanted
        // version.
        ASSERT_EQ(fs::file_size(PartialPathFor(target.string(), Md5Hex(want))), 100000u);
        if (c.changeFile) {
            // With equal lengths, the modification time is what sets the rewritten file apart in
            // its metadata; the pause makes sure it moves on.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::ofstream(served, std::ios::binary | std::ios::trunc) << v2;
        }
        // Added only now, because its count of 1 would otherwise be open to the first request.
        if (c.fault) release_->server().AddFault(c.fault);
        release_->server().ResetStats();
        auto r = Stream("v.bin", target, Md5Hex(want));
        ASSERT_EQ(r->result(), Result::Success) << r->error();
        EXPECT_EQ(r->responseCode(), c.status);
        // None of the 100000 kept bytes is part of the result; the digest below would not match if
        // old and new were mixed.
        EXPECT_EQ(r->resumedBytes(), 0u);
        EXPECT_EQ(r->bodyMd5Hex(), Md5Hex(want));
        ASSERT_TRUE(r->CommitBodyFile());
        EXPECT_TRUE(ReadAll(target) == want);
        release_->server().ClearFaults();
    }
}

TEST_F(StreamedBodyTest, KeptBytesLongerThanTheFileAreDroppedAndTheWholeFileFetched) {
    fs::path target = out_ / "big.bin";
    // The partial holds 6291461 bytes, five more than the file. There is no meta file beside it,
    // so the client cannot tell before it asks.
    std::ofstream(Partial(target), std::ios::binary) << big_ << "extra";
    release_->server().ResetStats();
    auto r = Stream("big.bin", target, Md5Hex(big_));
    ASSERT_EQ(r->result(), Result::Success) << r->error();
    // The code is that of the last answer; the refusal before it does not show here.
    EXPECT_EQ(r->responseCode(), 200);
    EXPECT_EQ(r->bodyMd5Hex(), Md5Hex(big_));
    EXPECT_EQ(release_->server().Stats().Count("/res/big.bin"),
              2u);  // the 416, then the whole file
}

TEST_F(StreamedBodyTest, KeptBytesAsLongAsTheFileAreTheWholeBodyAndNoByteIsAskedFor) {
    // A body that was whole on disk when the process ended, before its owner stored it.
    struct Case {
        const char* name;
        const std::string* file;
        bool damaged;  // same length, other bytes: the digest says so and the owner refuses
    };
    // The request for the rest begins at offset 40000 of a 40000-byte file, for instance, so the
    // server answers 416 with the size. Since that equals the kept length, nothing is missing.
    const Case cases[] = {
        {"small, no validators kept", &small_, false},
        {"large", &big_, false},
        {"damaged", &small_, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.file == &big_ ? "big.bin" : "small.bin";
        fs::path target = out_ / c.name;
        std::string bytes = *c.file;
        // XOR with a non-zero value always changes the byte. For the small body it is the one at
        // offset 20000, and the length stays the same.
        if (c.damaged) bytes[bytes.size() / 2] ^= 0x5A;
        // The name carries the digest of the intact file even when the bytes are damaged, so the
        // request does find them.
        std::ofstream(PartialPathFor(target.string(), Md5Hex(*c.file)), std::ios::binary) << bytes;
        release_->server().ResetStats();
        auto r = Stream(name, target, Md5Hex(*c.file));
        ASSERT_EQ(r->result(), Result::Success) << r->error();
        // In this situation the 416 counts as success, so callers must not judge by the response
        // code alone.
        EXPECT_EQ(r->responseCode(), 416);
        EXPECT_EQ(r->resumedBytes(), c.file->size());
        EXPECT_EQ(r->bodyFileLength(), c.file->size());
        // Bytes that were already on disk count as downloaded, so progress ends at the full size.
        EXPECT_EQ(r->downloadedBytes(), static_cast<int64_t>(c.file->size()));
        EXPECT_EQ(release_->server().Stats().Count("/res/" + name), 1u);  // the 416, nothing more
        // Both sides are booleans: the digest must match exactly when the bytes were left intact.
        EXPECT_EQ(r->bodyMd5Hex() == Md5Hex(*c.file), !c.damaged);
        if (c.damaged) {
            r->Dispose();  // the owner compared and let it go: the next attempt starts afresh
            // A short partial survives Dispose, but a complete one with the wrong digest is
            // deleted. Otherwise each new attempt would find the same bad bytes.
            EXPECT_FALSE(fs::exists(PartialPathFor(target.string(), Md5Hex(*c.file))));
            continue;
        }
        ASSERT_TRUE(r->CommitBodyFile());
        EXPECT_TRUE(ReadAll(target) == *c.file);
    }
}

TEST_F(StreamedBodyTest, APartialOfTheKnownLengthIsTheWholeBodyAndNothingIsAskedFor) {
    // As a killed run leaves them: bodies whole on disk that were never stored.
    struct Case {
        const char* name;
        const std::string* file;
        std::string kept;   // the partial's bytes
        int64_t known;      // SetKnownBodyLength (-1: not called)
        std::string meta;   // the meta file beside the partial ("": none)
        uint64_t requests;  // the server saw
        long status;        // 0: none was needed
        uint64_t resumed;
    };
    std::string damaged = small_;
    // One byte differs, at offset 40000 / 3 = 13333, and the length stays right.
    damaged[damaged.size() / 3] ^= 0x21;
    const int64_t smallSize = static_cast<int64_t>(small_.size());
    // The kept length is compared with the known one before anything is sent. Equal means no
    // request and code 0; 40005 against 40000 means dropping the bytes and one plain request,
    // without a 416 first; 10000 against 40000 means one request for the remaining 30000.
    const Case cases[] = {
        {"known length", &small_, small_, smallSize, "", 0, 0, small_.size()},
        {"the meta's length", &big_, big_, -1, "Length: " + std::to_string(big_.size()) + "\n", 0,
         0, big_.size()},
        {"damaged", &small_, damaged, smallSize, "", 0, 0, small_.size()},
        {"longer than known: not resumed", &small_, small_ + "extra", smallSize, "", 1, 200, 0},
        {"shorter than known: the rest", &small_, small_.substr(0, 10000), smallSize, "", 1, 206,
         10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.file == &big_ ? "big.bin" : "small.bin";
        const fs::path target = out_ / c.name;
        const std::string partial = PartialPathFor(target.string(), Md5Hex(*c.file));
        std::ofstream(partial, std::ios::binary) << c.kept;
        // The meta file is plain text; a single "Length: 6291456" line is enough for the big body
        // to be taken as complete.
        if (!c.meta.empty()) std::ofstream(partial + ".meta") << c.meta;
        release_->server().ResetStats();
        auto r = WebRequest::Get(release_->server().contentBase() + name);
        r->StreamBodyToFile(target.string(), Md5Hex(*c.file));
        // Has to come before sending, when the decision about the kept bytes is made.
        if (c.known >= 0) r->SetKnownBodyLength(static_cast<uint64_t>(c.known));
        r->SendWebRequest();
        ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return r->isDone(); }));
        ASSERT_EQ(r->result(), Result::Success) << r->error();
        EXPECT_EQ(release_->server().Stats().Count("/res/" + name), c.requests);
        EXPECT_EQ(r->responseCode(), c.status);
        EXPECT_EQ(r->resumedBytes(), c.resumed);
        EXPECT_EQ(r->bodyFileLength(), c.file->size());
        EXPECT_EQ(r->downloadedBytes(), static_cast<int64_t>(c.file->size()));
        // The loop variable refers to the array element itself, so its address identifies the
        // damaged case. The index ties this block to the order of the table.
        if (&c == &cases[2]) {
            EXPECT_NE(r->bodyMd5Hex(), Md5Hex(*c.file));
            r->Dispose();  // the owner compared and let it go: the bytes go with it
            EXPECT_FALSE(fs::exists(partial));
            auto again = Stream(name, target, Md5Hex(*c.file));
            ASSERT_EQ(again->result(), Result::Success) << again->error();
            EXPECT_EQ(again->responseCode(), 200);
            EXPECT_EQ(again->resumedBytes(), 0u);
            // The statistics were reset before the first attempt, which asked for nothing, so this
            // one request belongs to the second.
            EXPECT_EQ(release_->server().Stats().Count("/res/" + name), 1u);
            // From here on the checks are shared: the good second transfer takes the place of the
            // rejected one.
            r = again;
        }
        EXPECT_EQ(r->bodyMd5Hex(), Md5Hex(*c.file));
        ASSERT_TRUE(r->CommitBodyFile());
        EXPECT_TRUE(ReadAll(target) == *c.file);
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_FALSE(fs::exists(partial + ".meta"));
    }
}

TEST_F(StreamedBodyTest, ABodyWholeOnDiskWhenItsProcessWasKilledIsStoredWithoutARequest) {
    fs::path target = out_ / "big.bin";
    {
        // The body arrives whole; the process is killed before its owner stores it.
        e2e::ChildProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=StreamedBodyChild.DISABLED_Fetch"},
                                {{"STREAM_CHILD_URL", release_->server().contentBase() + "big.bin"},
                                 {"STREAM_CHILD_TARGET", target.string()},
                                 {"STREAM_CHILD_MD5", Md5Hex(big_)},
                                 {"STREAM_CHILD_HOLD", "1"}});
        // The child prints this line only after its request has succeeded, so all bytes are in the
        // file by then and nothing has been committed.
        ASSERT_TRUE(child.WaitForLineContaining("whole", std::chrono::seconds(30)))
            << child.Transcript();
        // SIGKILL cannot be caught, so neither destructors nor clean-up code run in the child.
        child.Kill(SIGKILL);
        // Waits until the process is really gone; a child still alive could go on holding the
        // partial.
        child.Wait(std::chrono::seconds(10));
    }
    ASSERT_EQ(fs::file_size(Partial(target)), big_.size());
    // The kept meta file gives the next process the body's length, which is why it can do without
    // a request.
    ASSERT_TRUE(fs::exists(Partial(target) + ".meta"));
    EXPECT_FALSE(fs::exists(target));
    release_->server().ResetStats();
    auto r = Stream("big.bin", target, Md5Hex(big_));
    ASSERT_EQ(r->result(), Result::Success) << r->error();
    EXPECT_EQ(release_->server().Stats().Count("/res/big.bin"), 0u);
    // No answer was received at all, so there is no status to report.
    EXPECT_EQ(r->responseCode(), 0);
    EXPECT_EQ(r->resumedBytes(), big_.size());
    EXPECT_EQ(r->bodyMd5Hex(), Md5Hex(big_));
    ASSERT_TRUE(r->CommitBodyFile());
    EXPECT_TRUE(ReadAll(target) == big_);
    EXPECT_THAT(Leftovers(out_), ::testing::ElementsAre("big.bin"));
}

TEST_F(StreamedBodyTest, AnErrorAnswerStaysInMemoryAndLeavesTheKeptBytesAlone) {
    fs::path target = out_ / "big.bin";
    // Stands for an earlier broken transfer, with 1000 bytes that must outlast the failure below.
    std::ofstream(Partial(target), std::ios::binary) << big_.substr(0, 1000);
    release_->server().AddFault(
        R"({"path":"/res/big.bin","kind":"status","status":503,"count":1})");
    auto r = Stream("big.bin", target, Md5Hex(big_));
    EXPECT_EQ(r->result(), Result::ProtocolError);
    EXPECT_EQ(r->error(), "HTTP/1.1 503 Service Unavailable");
    // The text of the error is read from memory. Had it gone into the partial, the file would no
    // longer be 1000 bytes long.
    EXPECT_EQ(r->text(), "injected fault\n");
    r->Dispose();
    EXPECT_EQ(fs::file_size(Partial(target)), 1000u);
    auto again = Stream("big.bin", target, Md5Hex(big_));
    // The fault is used up by the first request, and the second continues at offset 1000.
    EXPECT_EQ(again->resumedBytes(), 1000u);
    EXPECT_EQ(again->bodyMd5Hex(), Md5Hex(big_));
}

TEST_F(StreamedBodyTest, TwoTransfersForOneTargetDoNotShareTheirFile) {
    fs::path target = out_ / "big.bin";
    auto a = WebRequest::Get(release_->server().contentBase() + "big.bin");
    auto b = WebRequest::Get(release_->server().contentBase() + "big.bin");
    a->StreamBodyToFile(target.string(), Md5Hex(big_));
    b->StreamBodyToFile(target.string(), Md5Hex(big_));
    // Both are sent before the first tick, so they run at the same time. Stream would have
    // finished one before starting the other.
    a->SendWebRequest();
    b->SendWebRequest();
    ASSERT_TRUE(ServerProcess::TickUntil(engine_, [&] { return a->isDone() && b->isDone(); }));
    EXPECT_EQ(a->bodyMd5Hex(), Md5Hex(big_));
    EXPECT_EQ(b->bodyMd5Hex(), Md5Hex(big_));
    // One of the two gets the partial's usual name at most; sharing it would mix two streams in
    // one file.
    EXPECT_NE(a->bodyFilePath(), b->bodyFilePath());
    ASSERT_TRUE(a->CommitBodyFile());
    ASSERT_TRUE(b->CommitBodyFile());
    EXPECT_TRUE(ReadAll(target) == big_);
    EXPECT_THAT(Leftovers(out_), ::testing::ElementsAre("big.bin"));
}

TEST_F(StreamedBodyTest, WithoutAnExpectedDigestNothingIsKeptForResume) {
    fs::path target = out_ / "big.bin";
    release_->server().AddFault(
        R"({"path":"/res/big.bin","kind":"drop","count":1,"after":100000})");
    // An empty digest means that none is expected. Kept bytes could then not be matched to a
    // version of the file, so they are deleted with the request.
    auto r = Stream("big.bin", target, "");
    EXPECT_EQ(r->result(), Result::ConnectionError);
    r->Dispose();
    EXPECT_TRUE(Leftovers(out_).empty());
}

TEST_F(StreamedBodyTest, AKillDuringAStreamedWriteLeavesNoTornTargetAndTheRestIsResumed) {
    fs::path target = out_ / "big.bin";
    // The file already in place has to stay readable and unchanged until a commit replaces it.
    std::ofstream(target) << "the copy in use";
    // Slow enough to be killed in the middle.
    release_->server().AddFault(
        R"({"path":"/res/big.bin","kind":"throttle","count":1,"rate":2000000})");
    {
        e2e::ChildProcess child({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=StreamedBodyChild.DISABLED_Fetch"},
                                {{"STREAM_CHILD_URL", release_->server().contentBase() + "big.bin"},
                                 {"STREAM_CHILD_TARGET", target.string()},
                                 {"STREAM_CHILD_MD5", Md5Hex(big_)}});
        ASSERT_TRUE(child.WaitForLineContaining("streaming", std::chrono::seconds(20)))
            << child.Transcript();
        // Wait until a good part of the body is on disk, then kill it mid-write.
        std::string partial = Partial(target);
        // Looks up to 200 times, 20 ms apart, so about 4 seconds. Existence is asked first because
        // file_size throws for a missing file. Running out of tries is not reported here but by
        // the size check further down.
        for (int i = 0; i < 200 && (!fs::exists(partial) || fs::file_size(partial) < 1500000); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        child.Kill(SIGKILL);
        child.Wait(std::chrono::seconds(10));
    }
    EXPECT_EQ(ReadAll(target), "the copy in use");
    // Measured after the child has been waited for, so the file can no longer grow.
    uint64_t kept = fs::file_size(Partial(target));
    EXPECT_GE(kept, 1500000u);
    // Shows that the kill really fell in the middle of the body and not after its end.
    EXPECT_LT(kept, big_.size());

    auto r = Stream("big.bin", target, Md5Hex(big_));
    ASSERT_EQ(r->result(), Result::Success) << r->error();
    // Whatever length the kill left is continued from exactly there. The throttle had a count of 1
    // and was spent on the child.
    EXPECT_EQ(r->resumedBytes(), kept);
    EXPECT_EQ(r->bodyMd5Hex(), Md5Hex(big_));
    ASSERT_TRUE(r->CommitBodyFile());
    EXPECT_TRUE(ReadAll(target) == big_);
}

// Run as a child process by the kill tests above: streams one body and prints a line
// once bytes flow and, with STREAM_CHILD_HOLD, one once it is whole; then waits to be
// killed.
TEST(StreamedBodyChild, DISABLED_Fetch) {
    // The parameters come through the environment. The DISABLED_ prefix keeps this test out of
    // ordinary runs, where the variables are not set and the assertion below would fail.
    const char* url = std::getenv("STREAM_CHILD_URL");
    const char* target = std::getenv("STREAM_CHILD_TARGET");
    const char* md5 = std::getenv("STREAM_CHILD_MD5");
    ASSERT_TRUE(url && target && md5);
    Engine engine;
    auto r = WebRequest::Get(url);
    r->StreamBodyToFile(target, md5);
    r->SendWebRequest();
    bool told = false;
    ServerProcess::TickUntil(
        engine,
        [&] {
            // The predicate runs again and again while ticking; the flag limits the line to the
            // first time that bytes have arrived.
            if (!told && r->downloadedBytes() > 0) {
                std::printf("streaming\n");
                // Output to a pipe is buffered, so without the flush the parent would wait in
                // vain, and a kill would discard the line.
                std::fflush(stdout);
                told = true;
            }
            return r->isDone();
        },
        60);
    // Without the variable the child simply ends after the transfer, unless it was killed before.
    if (std::getenv("STREAM_CHILD_HOLD") && r->result() == Result::Success) {
        // Whole and never stored: as a body waiting for its turn when the process ends.
        std::printf("whole\n");
        std::fflush(stdout);
        // Never returns, so the request stays alive and uncommitted. Leaving the function would
        // destroy it and let go of its file in an orderly way, which is not what a kill does.
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace
