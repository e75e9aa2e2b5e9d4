// The hashing pool: whole copies hashed on several threads, files followed while another
// thread writes them, and the failures a caller must see.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <map>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/Crypto.h"
#include "platform/engine/Files.h"
#include "platform/engine/HashPool.h"

using plat::engine::HashPool;
using plat::engine::Md5Digest;
namespace fs = std::filesystem;

namespace {

// The same size and seed give the same bytes on each run. One generator value is drawn per byte
// and only its low eight bits are kept.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string b(n, '\0');
    for (auto& x : b) x = static_cast<char>(rng());
    return b;
}

class HashPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's folders.
        // Tests in one process reuse the path, which TearDown empties between them.
        dir_ = fs::temp_directory_path() / ("hash-pool-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(HashPoolTest, ManyFilesHashedTogetherEachGetTheirOwnDigest) {
    HashPool pool(4);
    EXPECT_EQ(pool.threads(), 4u);
    std::vector<std::string> contents;
    std::vector<std::shared_ptr<HashPool::FileJob>> jobs;
    // Sizes climb in steps of 97531 from 0 to 2243213 bytes at i = 23, which stays below the 3 MiB
    // modulus. The index is also the seed, so no two of the larger files share their content and a
    // digest given to the wrong job is noticed.
    for (unsigned i = 0; i < 24; ++i) {
        // Sizes around the read block, an empty file among them.
        contents.push_back(RandomBytes(i == 3 ? 0 : (i * 97531u) % (3u << 20), i));
        fs::path p = dir_ / ("f" + std::to_string(i));
        // The stream is a temporary, closed at the end of this statement. The bytes are thus in
        // the file before the pool is asked to hash it.
        std::ofstream(p, std::ios::binary) << contents.back();
        jobs.push_back(pool.HashFile(p.string()));
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i]->Wait();
        ASSERT_TRUE(jobs[i]->done());
        // Asserted rather than expected because the optional is dereferenced next.
        ASSERT_TRUE(jobs[i]->digest()) << jobs[i]->error();
        EXPECT_EQ(*jobs[i]->digest(), plat::engine::Md5Of(contents[i])) << i;
    }
}

TEST_F(HashPoolTest, FilesHandedOverTogetherKeepTheirOrderAndEachItsOwnOutcome) {
    HashPool pool(3);
    std::vector<std::string> paths, contents;
    for (unsigned i = 0; i < 200; ++i) {
        paths.push_back((dir_ / ("g" + std::to_string(i))).string());
        contents.push_back(RandomBytes(i * 4099u % 70000u, 100 + i));
        // File 57 is deliberately never created, leaving one failure in the middle of a batch
        // whose other files must still succeed.
        if (i != 57) std::ofstream(paths.back(), std::ios::binary) << contents.back();
    }
    auto jobs = pool.HashFiles(paths);
    ASSERT_EQ(jobs.size(), paths.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        jobs[i]->Wait();
        // Compared for the missing file too: job i belongs to path i whatever its outcome and
        // whichever thread finished first.
        EXPECT_EQ(jobs[i]->path(), paths[i]);
        if (i == 57) {
            EXPECT_FALSE(jobs[i]->digest());
            EXPECT_NE(jobs[i]->error().find(paths[i]), std::string::npos) << jobs[i]->error();
            continue;
        }
        ASSERT_TRUE(jobs[i]->digest()) << jobs[i]->error();
        EXPECT_EQ(*jobs[i]->digest(), plat::engine::Md5Of(contents[i])) << i;
    }
    EXPECT_TRUE(pool.HashFiles({}).empty());
}

TEST_F(HashPoolTest, AMissingFileIsAnErrorNamingIt) {
    HashPool pool(2);
    auto job = pool.HashFile((dir_ / "absent").string());
    job->Wait();
    EXPECT_FALSE(job->digest());
    EXPECT_NE(job->error().find("absent"), std::string::npos) << job->error();
    // Follow reports a missing file by throwing at the call, while HashFile hands back a job that
    // carries the error.
    EXPECT_THROW(pool.Follow((dir_ / "absent").string()), std::runtime_error);
}

TEST_F(HashPoolTest, AFollowedFileIsHashedAsItIsWrittenNeverPastWhatIsPublished) {
    HashPool pool(3);
    std::string body = RandomBytes(5u << 20, 9);
    fs::path p = dir_ / "growing";
    // The file has to exist before Follow is called, since Follow throws for a missing one.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    auto job = pool.Follow(p.string());
    // Bytes past the published length are junk the digest must not see: the writer
    // writes each piece with a junk tail and overwrites it with the next piece.
    size_t at = 0;
    std::mt19937 rng(3);
    while (at < body.size()) {
        // Between 1 and 400000 bytes, cut to what is left, so the loop ends exactly at the body's
        // size.
        size_t n = std::min<size_t>(body.size() - at, 1 + rng() % 400000);
        ASSERT_EQ(::pwrite(fd, body.data() + at, n, static_cast<off_t>(at)),
                  static_cast<ssize_t>(n));
        std::string junk(1000, 'J');
        ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>(at + n)), 1000);
        at += n;
        // Publish takes the total length so far, not the size of the piece. It comes after the
        // writes: once a length is published the pool may read up to it at any time.
        job->Publish(at);
    }
    // The last piece has no successor to overwrite its junk, so the 1000 bytes past the end are
    // cut off here.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(body.size())), 0);
    ::close(fd);
    // The callback may run on a pool thread; the promise carries its result over, and get() blocks
    // until it has come.
    std::promise<std::optional<Md5Digest>> result;
    job->FinishThen([&](std::optional<Md5Digest> d, std::string) { result.set_value(d); });
    auto digest = result.get_future().get();
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, plat::engine::Md5Of(body));
}

TEST_F(HashPoolTest, AFileThatShrinksUnderTheFollowerEndsWithAnError) {
    HashPool pool(1);
    fs::path p = dir_ / "short";
    std::ofstream(p, std::ios::binary) << "abc";
    auto job = pool.Follow(p.string());
    // The file holds 3 bytes, so the follower runs into its end while 7 published bytes are still
    // owed.
    job->Publish(10);  // more than there is
    std::promise<std::string> result;
    job->FinishThen([&](std::optional<Md5Digest> d, std::string e) {
        // If a digest came after all, this puts a plain word in the result and the search for
        // "shorter" fails, rather than the test hanging.
        result.set_value(d ? "digest" : e);
    });
    EXPECT_NE(result.get_future().get().find("shorter"), std::string::npos);
}

TEST_F(HashPoolTest, AnAbandonedFollowerNeverCallsBack) {
    HashPool pool(2);
    fs::path p = dir_ / "big";
    std::ofstream(p, std::ios::binary) << RandomBytes(8u << 20, 5);
    std::atomic<bool> called{false};
    auto job = pool.Follow(p.string());
    job->Publish(8u << 20);
    // Abandoned before the callback is even registered: FinishThen on such a job must stay silent
    // as well.
    job->Abandon();
    job->FinishThen([&](std::optional<Md5Digest>, std::string) { called = true; });
    // The pool finishes its queue before it goes; the abandoned job stays silent.
    job.reset();
    // There is no event to wait for when the point is that nothing happens, so a wrong callback is
    // given 50 ms to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
}

TEST(HashPoolSizeTest, TheSharedPoolTakesItsSizeFromTheCoresUnlessSet) {
    HashPool fromCores;
    // The standard allows hardware_concurrency to return 0 when the count is unknown, and a pool
    // needs at least one thread.
    EXPECT_EQ(fromCores.threads(), std::max(1u, std::thread::hardware_concurrency()));
    // Succeeds only while the shared pool has not been made in this process. The other tests here
    // build pools of their own; one that called Shared() first would make this assertion fail.
    ASSERT_TRUE(HashPool::SetSharedThreads(3));
    EXPECT_EQ(HashPool::Shared().threads(), 3u);
    EXPECT_FALSE(HashPool::SetSharedThreads(5));  // made already
    EXPECT_EQ(HashPool::Shared().threads(), 3u);
}

}  // namespace

#include "platform/engine/FileFlusher.h"

namespace {

TEST_F(HashPoolTest, TheFlusherFlushesWhatItIsGivenAndReportsTheFirstFailureOnce) {
    plat::engine::FileFlusher flusher;
    for (int i = 0; i < 20; ++i) {
        fs::path p = dir_ / ("s" + std::to_string(i));
        std::ofstream(p) << i;
        flusher.Add(p.string());
    }
    std::string error;
    EXPECT_TRUE(flusher.Wait(&error)) << error;
    EXPECT_EQ(flusher.pending(), 0u);
    flusher.Add((dir_ / "gone").string());
    EXPECT_FALSE(flusher.Wait(&error));
    EXPECT_NE(error.find("gone"), std::string::npos) << error;
    // The failed Wait also cleared the failure, so a caller that drops its result will not hear of
    // it again.
    EXPECT_TRUE(flusher.Wait());  // told once
}

TEST_F(HashPoolTest, AConfirmedPathIsOnlyLookedAtAndFailsTheWaitWhenItIsGone) {
    std::vector<std::string> flushed;
    std::mutex mutex;
    plat::engine::SetFlushObserverForTests([&](const std::string& path) {
        // The observer can be called on a flusher thread, so the list is guarded.
        std::lock_guard lock(mutex);
        flushed.push_back(path);
    });
    const std::string kept = (dir_ / "kept").string(), gone = (dir_ / "gone-since").string();
    std::ofstream(kept) << "k";
    std::ofstream(gone) << "g";
    plat::engine::FileFlusher flusher;
    flusher.Add(kept);
    flusher.Add(gone);
    std::string error;
    ASSERT_TRUE(flusher.Wait(&error)) << error;
    {
        std::lock_guard lock(mutex);
        // Forgets the flushes caused by Add, so that the counts at the end cover only what
        // happened after Confirm.
        flushed.clear();
    }
    flusher.Confirm(kept);
    EXPECT_TRUE(flusher.Wait(&error)) << error;
    fs::remove(gone);
    flusher.Confirm(gone);
    EXPECT_FALSE(flusher.Wait(&error));
    EXPECT_NE(error.find("gone-since"), std::string::npos) << error;
    // The observer is global and captures this test's locals by reference; it has to be taken out
    // before they go.
    plat::engine::SetFlushObserverForTests({});
    // Neither was flushed again (their folder may be).
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), kept), 0);
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), gone), 0);
    EXPECT_EQ(flusher.waits(), 3u);
}

TEST_F(HashPoolTest, ABacklogFlushedTogetherHasTheOutcomeOfEachFileFlushedAlone) {
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
        paths.push_back((dir_ / ("t" + std::to_string(i))).string());
        std::ofstream(paths.back()) << i;
    }
    std::string error;
    EXPECT_TRUE(plat::engine::SyncFilesTogether(paths, &error)) << error;
    // Lands at index 20, between files that exist, so the error checked below must name paths[20]
    // at its very start.
    paths.insert(paths.begin() + 20, (dir_ / "vanished").string());
    EXPECT_FALSE(plat::engine::SyncFilesTogether(paths, &error));
    EXPECT_EQ(error.rfind("cannot open " + paths[20], 0), 0u) << error;
    // Through the flusher, whichever way its threads take the backlog.
    plat::engine::FileFlusher flusher(1);
    for (const auto& p : paths) flusher.Add(p);
    EXPECT_FALSE(flusher.Wait(&error));
    EXPECT_NE(error.find("vanished"), std::string::npos) << error;
}

// Each path handed over with a callback is told its own outcome on the flusher's thread,
// once, whether it was flushed alone or in a backlog; a backlog that fails tells each of
// its files.
TEST_F(HashPoolTest, EachFlushWithACallbackIsToldItsOutcomeOnce) {
    struct Told {
        int calls = 0;
        bool ok = false;
        std::string error;
        bool onCaller = false;
    };
    const auto caller = std::this_thread::get_id();
    std::mutex mutex;
    std::map<std::string, Told> told;
    auto tell = [&](const std::string& path) {
        // The path is copied into the callback, which runs later on another thread; the map, mutex
        // and caller id are shared by reference and outlive the flushers made in the loop.
        return [&, path](bool ok, const std::string& error) {
            std::lock_guard lock(mutex);
            Told& t = told[path];
            ++t.calls;
            t.ok = ok;
            t.error = error;
            t.onCaller = std::this_thread::get_id() == caller;
        };
    };
    const std::string alone = (dir_ / "alone").string();
    std::ofstream(alone) << "a";
    const std::string missing = (dir_ / "missing").string();
    struct Case {
        std::vector<std::string> paths;
        bool ok;
    };
    std::vector<std::string> backlog;
    for (int i = 0; i < 12; ++i) {
        backlog.push_back((dir_ / ("u" + std::to_string(i))).string());
        std::ofstream(backlog.back()) << i;
    }
    const std::vector<Case> cases{{{alone}, true}, {{missing}, false}, {backlog, true}};
    for (const auto& c : cases) {
        told.clear();
        // A new flusher for each case, so a failure in one cannot reach the next one's Wait.
        plat::engine::FileFlusher flusher(1);
        for (const auto& p : c.paths) flusher.Add(p, tell(p));
        flusher.Wait();
        std::lock_guard lock(mutex);
        // Read straight after Wait, so the callbacks must have run before Wait returns. The size
        // is checked first because told[p] below would quietly insert an empty entry for a path
        // that was never reported.
        ASSERT_EQ(told.size(), c.paths.size());
        for (const auto& p : c.paths) {
            SCOPED_TRACE(p);
            EXPECT_EQ(told[p].calls, 1);
            EXPECT_EQ(told[p].ok, c.ok);
            EXPECT_FALSE(told[p].onCaller);
            if (!c.ok) {
                EXPECT_NE(told[p].error.find(p), std::string::npos) << told[p].error;
            }
        }
    }
}

}  // namespace
