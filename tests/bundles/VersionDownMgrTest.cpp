// The on-demand downloader on the scripted transport: the list, the digest
// checks, retries with their bound, the queue, and writes.
#include "bundles/VersionDownMgr.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "bundles/OnDemandFixture.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadedFile.h"
#include "versioning/VersionMgr.h"
#include "versioning/VersioningContext.h"

namespace bundle_shell_test {
namespace {

using plat::http::FakeTransport;
using Reply = FakeTransport::Reply;

// Drives VersionDownMgr frame by frame and checks what it requests, stores, logs and calls back. A
// test scripts replies by file name, builds the downloader with MakeDownloader (passing false
// leaves the list unfetched), starts requests, and runs Tick until a condition holds. Replies for
// one path are used in the order scripted, so they must be in place before the request that needs
// them. The host-loss tests at the end repeat the same flow while the object that carries the
// downloads is destroyed in several ways.
class VersionDownMgrTest : public OnDemandFixture {
protected:
    // TryGetRes, and whether it answered inside the call.
    struct Asked {
        // A count rather than a flag, so that a request answered twice shows up as 2.
        int calls = 0;
        bool atOnce = false;
        bool returned = false;
    };
    // The record is shared with the callback because the callback may run many frames later, or
    // not at all. An answer of false fails the test inside the callback, so tests recognise a
    // failed download by calls staying at 0.
    std::shared_ptr<Asked> Ask(const std::string& path) {
        auto asked = std::make_shared<Asked>();
        downloader->TryGetRes(path, [asked](bool ok) {
            EXPECT_TRUE(ok);
            asked->calls++;
            if (!asked->returned) asked->atOnce = true;
        });
        // Set after TryGetRes has returned. A callback that ran inside the call saw false here and
        // marked atOnce; one that runs in a later frame sees true and does not.
        asked->returned = true;
        return asked;
    }
    // Looks the digest up in the packed release. A path the release does not hold gives an empty
    // string, not a test failure.
    std::string Md5Of(const std::string& path) const {
        for (auto& f : release.files)
            if (f.path == path) return f.md5;
        return "";
    }
};

TEST_F(VersionDownMgrTest, ListFetchFillsTheListAndSetsTheResourceVersion) {
    // The list is left unfetched so that the test can make the InitDownLoad call itself and watch
    // its result.
    MakeDownloader(false);
    EXPECT_EQ(downloader->PathResPath(), kBase);
    // An optional tells "not answered yet" from "answered false"; a plain bool would let the wait
    // below miss a failed fetch.
    std::optional<bool> result;
    downloader->InitDownLoad([&](bool ok) { result = ok; });
    ASSERT_TRUE(Tick([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    // The version is read from the list's own version line and stored in a global, not in the
    // downloader.
    EXPECT_EQ(Game::GameDefine::resVersion, "2.0.1");
    ASSERT_EQ(downloader->list().size(), release.files.size());
    auto* b = downloader->list().Find("levels/b.bytes");
    ASSERT_TRUE(b);
    // The download address is the content base followed directly by the listed path, so the base
    // has to end with its separator.
    EXPECT_EQ(b->res_url, std::string(kBase) + "levels/b.bytes");
    EXPECT_EQ(b->res_md5, Md5Of("levels/b.bytes"));
    EXPECT_TRUE(log->Contains(std::string(kBase) + "Level.txt"));
    EXPECT_TRUE(log->Contains(release.listText));
    // The update keeps the copies of what the list names.
    const auto& onDemand = Game::VersionMgr::OnDemandListHook();
    // Checked before use, because the next lines call the hook. It answers true for a listed path
    // and false for any other path tried here.
    ASSERT_TRUE(onDemand);
    EXPECT_TRUE(onDemand("levels/b.bytes"));
    EXPECT_FALSE(onDemand("levels/unlisted.bytes"));
}

TEST_F(VersionDownMgrTest, APartialOfAnotherVersionOfAListedFileGoesWhenTheListIsRead) {
    // Partials the first check found and no update list names (they wait for this list).
    const std::string current = Md5Of("levels/b.bytes"), old(32, 'a');
    // Writes a partial as a download leaves it: the target path, a dot, the digest, then .part,
    // with a .meta file beside it. The digest in the name is what lets the list decide whether the
    // partial is still useful.
    auto partial = [&](const std::string& target, const std::string& md5) {
        fs::create_directories((persist() / target).parent_path());
        std::string file = (persist() / target).string() + "." + md5 + ".part";
        std::ofstream(file) << "kept bytes";
        std::ofstream(file + ".meta") << "ETag: \"x\"\n";
        return Game::DownloadedFile::Partial{file, target, md5};
    };
    const auto stale = partial("levels/b.bytes", old);
    const auto fresh = partial("levels/b.bytes", current);
    const auto other = partial("not/listed.bytes", old);
    // Registered before the downloader exists, because the list fetch inside MakeDownloader is
    // what judges them.
    Game::DownloadedFile::KeepUnclaimedPartials({stale, fresh, other});
    MakeDownloader();
    // The list names this target with another digest, so the partial and its .meta file both go.
    EXPECT_FALSE(fs::exists(stale.file));
    EXPECT_FALSE(fs::exists(stale.file + ".meta"));
    EXPECT_TRUE(log->Contains("Removed the partial download of another version: " + stale.file));
    EXPECT_TRUE(fs::exists(fresh.file));  // resumed by the next download of it
    EXPECT_TRUE(fs::exists(other.file));  // not this list's to judge
    // Only `other` is still waiting for a list that names it.
    EXPECT_EQ(Game::DownloadedFile::SweepUnclaimedPartials(
                  [&](const std::string& target) { return target == other.target ? &current : nullptr; }),
              1u);
    // The lookup gave `current` for this target while the partial carries `old`, so the sweep
    // removed it. The count of 1 also shows that the stale and fresh partials were no longer
    // waiting.
    EXPECT_FALSE(fs::exists(other.file));
}

// A path that a list of the update names (server, package or downloaded list) is the
// update's file: the on-demand list's entry for it is refused with one line naming
// it, the update's copy is left as it is and answers at once; the rest of the list serves.
TEST_F(VersionDownMgrTest, AnEntryThatTheUpdateListsNameIsRefusedAndTheUpdateCopyServes) {
    using Table = Game::VersionMgr::Table Game::VersionMgr::*;
    // Pointers to members let one loop body fill a different table of VersionMgr on each pass.
    const std::pair<const char*, Table> tables[] = {
        {"server list", &Game::VersionMgr::dicDownLoadPath},
        {"package list", &Game::VersionMgr::dicPackagePath},
        {"downloaded list", &Game::VersionMgr::dicDownLoadLocalPath},
    };
    // These bytes do not match the digest in the release. If the entry were accepted, the copy
    // would count as stale and be downloaded over.
    const std::string path = "levels/b.bytes", updateBytes = "the update's b";
    for (const auto& [name, table] : tables) {
        SCOPED_TRACE(name);
        // The log is shared by the three passes, and the check below expects exactly one error
        // line per pass.
        log->Clear();
        // A new manager for each pass, so one table alone names the path. It is not handed to the
        // downloader, yet it has to be alive when the list is read, since its tables decide the
        // refusal.
        auto update = std::make_unique<Game::VersionMgr>();
        ((*update).*table).Set(path, std::string(32, 'a'));
        fs::create_directories((persist() / path).parent_path());
        std::ofstream(persist() / path, std::ios::binary | std::ios::trunc) << updateBytes;
        // The transport's record grows over the passes. This count marks where the requests of the
        // current pass begin.
        const size_t sent = fake->sent().size();
        MakeDownloader(false);
        std::optional<bool> listed;
        downloader->InitDownLoad([&](bool ok) { listed = ok; });
        ASSERT_TRUE(Tick([&] { return listed.has_value(); }));
        EXPECT_TRUE(*listed);
        EXPECT_FALSE(downloader->list().Contains(path));
        // One entry is refused and the rest are kept; a single clash does not reject the whole
        // list.
        EXPECT_EQ(downloader->list().size(), release.files.size() - 1);
        EXPECT_EQ(Errors(), std::vector<std::string>{
                                "On-demand list Level.txt names levels/b.bytes, a file of the "
                                "update's lists: that entry is refused and the update's copy serves"});
        auto asked = Ask(path);
        // The path is not on the on-demand list after the refusal, so it is answered like an
        // unlisted name, without a digest check.
        EXPECT_TRUE(asked->atOnce);
        auto other = Ask("levels/c.bytes");
        ASSERT_TRUE(Tick([&] { return other->calls == 1; }));
        const auto requested = Requested();
        EXPECT_EQ(std::vector<std::string>(requested.begin() + static_cast<std::ptrdiff_t>(sent),
                                           requested.end()),
                  (std::vector<std::string>{"Level.txt", "levels/c.bytes"}));
        EXPECT_EQ(bundle_test::ReadBytes(persist() / path),
                  plat::engine::Bytes(updateBytes.begin(), updateBytes.end()));
        // The downloader goes while this pass's VersionMgr still lives; the next pass creates both
        // again.
        downloader.reset();
        // A current copy of c would be answered at once on the next pass, and the expected request
        // for it would be missing.
        fs::remove(persist() / "levels/c.bytes");
    }
}

TEST_F(VersionDownMgrTest, FailedListFetchLeavesTheListEmptySoEverythingAnswersAtOnce) {
    // One failure is enough: the request check at the end shows that a failed list fetch is not
    // repeated by itself.
    Script("Level.txt", Reply::ConnectionFailure("no route"));
    MakeDownloader(false);
    std::optional<bool> result;
    downloader->InitDownLoad([&](bool ok) { result = ok; });
    ASSERT_TRUE(Tick([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Connect Error:no route"});
    // An empty list names nothing, so the request counts as unlisted and is answered with true
    // although no copy was stored. Callers are not blocked by a missing list, but they must not
    // take the answer as proof that the file exists.
    EXPECT_TRUE(Ask("levels/b.bytes")->atOnce);
    EXPECT_EQ(Requested(), std::vector<std::string>{"Level.txt"});
}

TEST_F(VersionDownMgrTest, UnlistedNameOrCurrentCopyAnswersAtOnceWithoutARequest) {
    MakeDownloader(false);
    EXPECT_TRUE(Ask("levels/b.bytes")->atOnce);  // before the list: nothing is listed
    MakeDownloader();
    EXPECT_TRUE(Ask("not/listed.bytes")->atOnce);
    // Puts the release's own bytes in place, so the digest matches the list and no download is
    // needed.
    Store("levels/b.bytes");
    auto asked = Ask("levels/b.bytes");
    EXPECT_TRUE(asked->atOnce);
    EXPECT_EQ(asked->calls, 1);
    // Both downloaders share one transport. The single request is the second one's list fetch; the
    // first sent nothing.
    EXPECT_EQ(Requested(), std::vector<std::string>{"Level.txt"});
}

TEST_F(VersionDownMgrTest, StaleCopyIsReplacedAfterTheDownloadEvenWhenShorter) {
    MakeDownloader();
    fs::create_directories(persist() / "levels");
    // Filler whose digest cannot match the list. Writing shorter new content over it in place
    // would leave a tail of x, which the byte comparison below would catch.
    std::ofstream(persist() / "levels/b.bytes") << std::string(5000, 'x');
    auto asked = Ask("levels/b.bytes");
    // The stale copy is not offered in the meantime: the callback waits for the new file.
    EXPECT_FALSE(asked->atOnce);
    EXPECT_TRUE(downloader->busy());
    ASSERT_TRUE(Tick([&] { return asked->calls > 0; }));
    EXPECT_EQ(asked->calls, 1);
    EXPECT_EQ(bundle_test::ReadBytes(persist() / "levels/b.bytes"), Bytes("levels/b.bytes"));
    EXPECT_TRUE(
        log->Contains("DownLoadPath levels/b.bytes " + std::string(kBase) + "levels/b.bytes"));
    EXPECT_TRUE(log->Contains("DownLoad Endlevels/b.bytes"));
    EXPECT_TRUE(log->Contains((persist() / "levels/b.bytes").string()));
    EXPECT_FALSE(downloader->busy());
    // No temporary file is left next to it.
    size_t files = 0;
    // is_regular_file adds 1 for a file and 0 for a folder, so a leftover partial or .meta file
    // would raise the count above 1.
    for (auto& e : fs::directory_iterator(persist() / "levels")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(VersionDownMgrTest, DownloadThatFailsTwiceThenSucceedsCallsBackOnceAfterTheWrite) {
    const std::string url = std::string(kBase) + "levels/b.bytes";
    // The three replies are used in this order: a lost connection, a busy server, then the right
    // bytes. Both kinds of failure count as worth a retry.
    Script("levels/b.bytes", Reply::ConnectionFailure());
    Script("levels/b.bytes", Reply::Status(503));
    Script("levels/b.bytes", Reply::Bytes(Bytes("levels/b.bytes")));
    MakeDownloader();
    auto asked = Ask("levels/b.bytes");
    ASSERT_TRUE(Tick([&] { return asked->calls > 0; }));
    // One more frame, to show that no second callback arrives late.
    engine->Tick(1);
    EXPECT_EQ(asked->calls, 1);
    EXPECT_EQ(fake->CountSent(url), 3u);
    // One line for each failed attempt, below error level. An error is logged when a request is
    // given up, not while it can still succeed.
    EXPECT_EQ(Lines({"Download failed "}).size(), 2u);
    EXPECT_EQ(ErrorCount(), 0u);
    EXPECT_EQ(bundle_test::ReadBytes(persist() / "levels/b.bytes"), Bytes("levels/b.bytes"));
}

TEST_F(VersionDownMgrTest, BytesWithAnotherDigestAreNeverStoredAndTheRequestEndsAfterTheBound) {
    const std::string url = std::string(kBase) + "levels/b.bytes";
    // The reply succeeds as HTTP, so the digest check alone can refuse it. Scripted once, it
    // serves all three attempts.
    Script("levels/b.bytes", Reply::Ok("damaged"));
    MakeDownloader();
    auto asked = Ask("levels/b.bytes");
    auto next = Ask("levels/c.bytes");  // in flight beside it: it does not wait for it
    EXPECT_EQ(downloader->inFlight(), 2u);
    // Waits for the downloader to go idle rather than for a callback, because a request that is
    // given up does not call back.
    ASSERT_TRUE(Tick([&] { return !downloader->busy(); }));
    EXPECT_EQ(asked->calls, 0);
    EXPECT_EQ(next->calls, 1);
    EXPECT_EQ(fake->CountSent(url), 3u);  // the bound of three attempts
    EXPECT_FALSE(fs::exists(persist() / "levels/b.bytes"));
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    // Just the start is compared; the rest of the line carries details of the mismatch.
    EXPECT_TRUE(errors[0].starts_with(
        "DownLoad of levels/b.bytes given up after 3 failed attempts: its MD5"))
        << errors[0];
    EXPECT_EQ(bundle_test::ReadBytes(persist() / "levels/c.bytes"), Bytes("levels/c.bytes"));
}

TEST_F(VersionDownMgrTest, ADownloaderOnAPartOfItsOwnTakesItsSettingsAndInstallsItsHookThere) {
    // A separate set of settings and hooks, passed to the constructor in place of the process-wide
    // ones.
    Game::VersioningContext own;
    own.download.concurrency = 1;
    own.retry.initialDelay = 0.05f;
    own.retry.jitter = 0;
    // Lower than the three attempts that the other tests see, so the count of requests tells which
    // settings were used.
    own.retry.maxFailures = 2;
    const std::string url = std::string(kBase) + "levels/b.bytes";
    Script("levels/b.bytes", Reply::Ok("damaged"));
    // MakeDownloader is not used here because the downloader needs its own context, so the
    // remaining replies are set up by hand.
    ServeRest();
    downloader = std::make_unique<AssetBundleFramework::VersionDownMgr>(own);
    EXPECT_EQ(downloader->concurrency(), 1);
    bool listed = false;
    downloader->InitDownLoad([&](bool) { listed = true; });
    ASSERT_TRUE(Tick([&] { return listed; }));
    // The list's hook lands in the context that was passed in, and the process-wide hook stays
    // unset. Two downloaders on different contexts therefore do not overwrite each other's hook.
    ASSERT_TRUE(own.onDemandList);
    EXPECT_TRUE(own.onDemandList("levels/b.bytes"));
    EXPECT_FALSE(Game::VersionMgr::OnDemandListHook());
    auto asked = Ask("levels/b.bytes");
    ASSERT_TRUE(Tick([&] { return !downloader->busy(); }));
    EXPECT_EQ(asked->calls, 0);
    EXPECT_EQ(fake->CountSent(url), 2u);  // its part's bound, not the process's
    const Game::VersioningContext fresh;
    // Compared with an untouched context: the concurrency of 1 set above has not leaked into the
    // process defaults.
    EXPECT_EQ(Game::DownloadWindow::DefaultSettings().concurrency, fresh.download.concurrency);
}

TEST_F(VersionDownMgrTest, AFinalRefusalIsNotAskedAgainAndABusyServerIsWaitedFor) {
    const std::string gone = std::string(kBase) + "levels/b.bytes";
    const std::string busy = std::string(kBase) + "levels/c.bytes";
    // A 404 is final, unlike the 503 below: sent once, logged as an error at once, and no
    // callback.
    Script("levels/b.bytes", Reply::Status(404));
    auto later = Reply::Status(503);
    // The server names its own wait in seconds, and the retry has to respect it even though its
    // usual delay is shorter.
    later.headers = {{"Retry-After", "1"}};
    Script("levels/c.bytes", later);
    Script("levels/c.bytes", Reply::Bytes(Bytes("levels/c.bytes")));
    MakeDownloader();
    auto refused = Ask("levels/b.bytes");
    auto waited = Ask("levels/c.bytes");
    ASSERT_TRUE(Tick([&] { return waited->calls > 0; }));
    EXPECT_EQ(refused->calls, 0);
    EXPECT_EQ(fake->CountSent(gone), 1u);
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "DownLoad of levels/b.bytes refused (the download failed: HTTP/1.1 404 "
                         "Not Found); not retried");
    // The retry of the busy file came a second (60 frames) after its failure, not 0.05 s.
    std::vector<int64_t> frames;
    for (const auto& sent : fake->sent())
        if (sent.url == busy) frames.push_back(sent.frame);
    // Must hold before the indexing below: one frame for the refused attempt and one for the
    // retry.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_GE(frames[1] - frames[0], 60);
    EXPECT_EQ(bundle_test::ReadBytes(persist() / "levels/c.bytes"), Bytes("levels/c.bytes"));
}

TEST_F(VersionDownMgrTest, AtAConcurrencyOfOneOverlappingRequestsRunOneAfterAnother) {
    MakeDownloader();
    // Set after MakeDownloader has fetched the list, so it governs the file requests alone.
    downloader->SetConcurrency(1);
    auto b = Ask("levels/b.bytes");
    auto c = Ask("levels/c.bytes");
    auto again = Ask("levels/b.bytes");  // the same file: fetched once
    // The request for c and the second one for b are waiting; the first b has the single place.
    EXPECT_EQ(downloader->queued(), 2u);
    EXPECT_EQ(fake->CountSent(std::string(kBase) + "levels/c.bytes"), 0u);  // one at a time
    // The repeated request for b finds the copy that the first one stored, which is why the
    // request list below names b once.
    ASSERT_TRUE(Tick([&] { return b->calls && c->calls && again->calls; }));
    EXPECT_EQ(Requested(),
              (std::vector<std::string>{"Level.txt", "levels/b.bytes", "levels/c.bytes"}));
    // c was sent only after b's answer had arrived.
    EXPECT_GT(fake->sent()[2].frame, fake->sent()[1].frame);
    EXPECT_EQ(b->calls + c->calls + again->calls, 3);
}

// K = 2 with held answers: two downloads in flight, the rest queued in the order
// asked; answers that arrive out of order are each handled in the frame they
// arrive in, and a freed place is taken by the next queued request at once.
TEST_F(VersionDownMgrTest, SeveralDownloadsRunAtOnceAndEachIsAnsweredInTheFrameItsAnswerArrives) {
    const std::vector<std::string> files{"levels/b.bytes", "levels/c.bytes", "levels/d.bytes",
                                         "levels/a.prefab"};
    // A held reply stays open until the test completes it, so the test decides the order and the
    // frame of the answers.
    for (auto& f : files) Script(f, Reply::Held());
    MakeDownloader();
    downloader->SetConcurrency(2);
    downloader->SetLookahead(0);  // two handed to the engine, the rest in the queue
    std::map<std::string, int64_t> answeredIn;  // file -> frame of its callback
    // Four requests against two places: the first two are sent inside these calls and the other
    // two wait.
    for (auto& f : files)
        downloader->TryGetRes(f, [&, f](bool) { answeredIn[f] = engine->FrameCount(); });
    EXPECT_EQ(Requested(), (std::vector<std::string>{"Level.txt", files[0], files[1]}));
    EXPECT_EQ(downloader->inFlight(), 2u);
    EXPECT_EQ(downloader->queued(), 2u);

    // The transport reports whether there was an open request to complete, so this also fails if
    // the file was not sent yet. A fatal gtest assertion needs a function returning void, and it
    // leaves just the lambda.
    auto answer = [&](const std::string& f) {
        ASSERT_TRUE(fake->Complete(std::string(kBase) + f, Reply::Bytes(Bytes(f))));
    };
    // A frame with no answer first, so that the later frame numbers cannot match by accident.
    engine->Tick(0.02);
    answer(files[1]);  // c before b
    engine->Tick(0.02);
    const int64_t cFrame = engine->FrameCount();
    // Comparing the whole map also shows that b, still held, was not answered along with c.
    EXPECT_EQ(answeredIn, (std::map<std::string, int64_t>{{files[1], cFrame}}));
    // c's place went to d, asked third, in the same frame.
    EXPECT_EQ(Requested(), (std::vector<std::string>{"Level.txt", files[0], files[1], files[2]}));
    EXPECT_EQ(fake->sent().back().frame, fake->frame());
    // Both answers arrive before the next frame and are handled together in it, so b and d share
    // the frame cFrame + 1.
    answer(files[2]);
    answer(files[0]);
    engine->Tick(0.02);
    EXPECT_EQ(answeredIn[files[0]], cFrame + 1);
    EXPECT_EQ(answeredIn[files[2]], cFrame + 1);
    // The last file could be sent only when the previous frame freed a place, so it ends one frame
    // later, at cFrame + 2.
    answer(files[3]);
    engine->Tick(0.02);
    EXPECT_EQ(answeredIn[files[3]], cFrame + 2);
    EXPECT_FALSE(downloader->busy());
    EXPECT_EQ(downloader->queued(), 0u);
    for (auto& f : files) {
        EXPECT_EQ(fake->CountSent(std::string(kBase) + f), 1u) << f;
        EXPECT_EQ(bundle_test::ReadBytes(persist() / f), Bytes(f)) << f;
    }
    EXPECT_EQ(ErrorCount(), 0u);
}

// A second TryGetRes of a file being downloaded is not fetched again: it waits and is
// answered from the stored copy in the frame the first is; a DownLoad (which does not
// look at the copy) waits too, and fetches only after the first has ended.
TEST_F(VersionDownMgrTest, ARequestForAFileBeingDownloadedWaitsForItAndIsNotFetchedTwiceAtOnce) {
    const std::string b = std::string(kBase) + "levels/b.bytes";
    // The first reply is for the shared download, the second for the separate fetch that DownLoad
    // makes afterwards.
    Script("levels/b.bytes", Reply::Held());
    Script("levels/b.bytes", Reply::Bytes(Bytes("levels/b.bytes")));
    MakeDownloader();
    std::vector<std::pair<std::string, int64_t>> answered;
    // Returns a callback without arguments, as DownLoad takes it; the TryGetRes calls wrap it in
    // one that ignores the bool.
    auto record = [&](const std::string& who) {
        return [&answered, who, this] { answered.push_back({who, engine->FrameCount()}); };
    };
    downloader->TryGetRes("levels/b.bytes", [r = record("first")](bool) { r(); });
    downloader->TryGetRes("levels/b.bytes", [r = record("second")](bool) { r(); });
    downloader->DownLoad("levels/b.bytes", record("download"));
    auto c = Ask("levels/c.bytes");  // behind them, not held back by them
    EXPECT_EQ(fake->CountSent(b), 1u);
    EXPECT_EQ(downloader->inFlight(), 2u);
    // The second TryGetRes and the DownLoad wait for b. They take no place, so c can pass them and
    // is in flight.
    EXPECT_EQ(downloader->queued(), 2u);
    ASSERT_TRUE(Tick([&] { return c->calls > 0; }));
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(fake->CountSent(b), 1u);

    ASSERT_TRUE(fake->Complete(b, Reply::Bytes(Bytes("levels/b.bytes"))));
    engine->Tick(0.02);
    const int64_t stored = engine->FrameCount();
    // The second request is answered in the frame that stored the file, before the DownLoad's own
    // fetch has ended.
    EXPECT_EQ(answered, (std::vector<std::pair<std::string, int64_t>>{{"first", stored},
                                                                       {"second", stored}}));
    EXPECT_EQ(fake->CountSent(b), 2u);  // the DownLoad, sent once the first had ended
    ASSERT_TRUE(Tick([&] { return answered.size() == 3; }));
    EXPECT_EQ(answered.back().first, "download");
    EXPECT_EQ(bundle_test::ReadBytes(persist() / "levels/b.bytes"), Bytes("levels/b.bytes"));
    EXPECT_EQ(ErrorCount(), 0u);
}

// A queued request looks at its copy again when its turn comes: a copy stored
// meanwhile answers it without a request.
TEST_F(VersionDownMgrTest, AQueuedRequestLooksAtItsCopyAgainBeforeItsDownloadStarts) {
    Script("levels/b.bytes", Reply::Held());
    MakeDownloader();
    downloader->SetConcurrency(1);
    auto b = Ask("levels/b.bytes");
    auto c = Ask("levels/c.bytes");
    EXPECT_EQ(downloader->queued(), 1u);
    // The copy appears after the request was queued. Its first check had found nothing, so a
    // second look is needed to avoid a useless download.
    Store("levels/c.bytes");
    ASSERT_TRUE(fake->Complete(std::string(kBase) + "levels/b.bytes",
                               Reply::Bytes(Bytes("levels/b.bytes"))));
    ASSERT_TRUE(Tick([&] { return b->calls && c->calls; }));
    // c got its callback with no request sent, so the stored copy answered it.
    EXPECT_EQ(fake->CountSent(std::string(kBase) + "levels/c.bytes"), 0u);
}

TEST_F(VersionDownMgrTest, DownLoadOfANameNotOnTheListThrowsBeforeAnyRequest) {
    MakeDownloader();
    // The error reaches the caller directly, unlike TryGetRes, which answers an unlisted name at
    // once. Callers of DownLoad must check the list or catch the exception.
    EXPECT_THROW(downloader->DownLoad("not/listed.bytes", nullptr), std::out_of_range);
    EXPECT_EQ(Requested(), std::vector<std::string>{"Level.txt"});
    int done = 0;
    downloader->DownLoad("levels/d.bytes", [&] { ++done; });
    ASSERT_TRUE(Tick([&] { return done > 0; }));
    downloader->DownLoad("levels/d.bytes", nullptr);  // no check of the stored copy: fetched again
    // There is no callback to wait for, so the end is seen from busy().
    ASSERT_TRUE(Tick([&] { return !downloader->busy(); }));
    EXPECT_EQ(fake->CountSent(std::string(kBase) + "levels/d.bytes"), 2u);
}

TEST_F(VersionDownMgrTest, FileThatCannotBeWrittenEndsItsRequestWithoutCallback) {
    MakeDownloader();
    // A plain file with the folder's name makes it impossible to create the folder, so the write
    // fails although the download itself is good.
    std::ofstream(persist() / "levels") << "a file where a folder must be";
    auto asked = Ask("levels/b.bytes");
    ASSERT_TRUE(Tick([&] { return !downloader->busy(); }));
    engine->Tick(1);
    // A write that fails ends the request as a failed download does: an error line and no
    // callback.
    EXPECT_EQ(asked->calls, 0);
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    // What follows the prefix depends on the system's error text, so it is not compared.
    EXPECT_TRUE(errors[0].starts_with("write download file to disk exception ")) << errors[0];
}

TEST_F(VersionDownMgrTest, DestroyedDownloaderCallsNothingBackAndNamesWhatEnds) {
    MakeDownloader();
    auto asked = Ask("levels/b.bytes");
    auto queued = Ask("levels/c.bytes");
    // Both requests are still unanswered at this point; no frame has run since they were made.
    downloader.reset();
    // The static pointer is cleared on destruction, so code that goes through it does not reach a
    // dead object.
    EXPECT_EQ(AssetBundleFramework::VersionDownMgr::instance, nullptr);
    // Answers that were on their way get ten frames to arrive. None may reach a callback, since
    // the callback's owner may be gone with the downloader.
    for (int i = 0; i < 10; ++i) engine->Tick(0.1);
    EXPECT_EQ(asked->calls + queued->calls, 0);
    EXPECT_EQ(engine->Find("DownloadMgr2"), nullptr);
    // Each lost request is named in the log, in the order asked, because its caller hears nothing
    // else.
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{
                  "VersionDownMgr destroyed: the request for levels/b.bytes ends without its "
                  "callback",
                  "VersionDownMgr destroyed: the request for levels/c.bytes ends without its "
                  "callback"}));
}

TEST_F(VersionDownMgrTest, SecondListFetchWhileTheFirstRunsJoinsItAndTellsBothCallers) {
    MakeDownloader(false);
    std::vector<bool> told;
    downloader->InitDownLoad([&](bool ok) { told.push_back(ok); });
    // Called before the first fetch can end. The second caller is added to the running fetch, so
    // one request answers both.
    downloader->InitDownLoad([&](bool ok) { told.push_back(ok); });
    ASSERT_TRUE(Tick([&] { return told.size() == 2; }));
    // A further frame would show a caller being told twice.
    engine->Tick(1);
    EXPECT_EQ(told, (std::vector<bool>{true, true}));
    EXPECT_EQ(Requested(), std::vector<std::string>{"Level.txt"});
    EXPECT_EQ(downloader->list().size(), release.files.size());
}

TEST_F(VersionDownMgrTest, ThrowingCallbacksNeitherWedgeTheQueueNorCostOthersTheirCallbacks) {
    MakeDownloader();
    std::vector<std::string> answered;
    auto record = [&](const std::string& name) {
        return [&answered, name](bool) { answered.push_back(name); };
    };
    // Stands for caller code that fails inside its callback; the exception must not leave the
    // downloader's own frame step.
    auto boom = [](bool) { throw std::runtime_error("boom"); };
    downloader->TryGetRes("levels/b.bytes", record("first b"));  // in flight
    downloader->TryGetRes("levels/b.bytes", boom);  // answered from the copy the first stores
    downloader->TryGetRes("levels/c.bytes", boom);  // downloaded, then throws
    downloader->TryGetRes("levels/d.bytes", record("d"));
    // Waits for the two callbacks that record; the two that throw leave their trace in the log
    // instead.
    ASSERT_TRUE(Tick([&] { return answered.size() == 2; }));
    EXPECT_EQ(answered, (std::vector<std::string>{"first b", "d"}));
    // The message names the file and carries the exception's text, so a failing caller can be
    // found.
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"VersionDownMgr: the callback of levels/b.bytes threw: boom",
                                        "VersionDownMgr: the callback of levels/c.bytes threw: boom"}));
    EXPECT_FALSE(downloader->busy());
    EXPECT_EQ(downloader->queued(), 0u);
    // With the copy gone, the next request has to download, which proves that the downloader still
    // works after the exceptions.
    fs::remove(persist() / "levels/b.bytes");
    auto later = Ask("levels/b.bytes");
    ASSERT_TRUE(Tick([&] { return later->calls > 0; }));
}

TEST_F(VersionDownMgrTest, QueuedDownloadOfANameANewerListDropsEndsWithAnErrorLineNamingIt) {
    std::string without;
    std::istringstream lines(release.listText);
    // Rebuilds the list text without c's line. The comma is part of the prefix, so a longer name
    // that starts the same way would be kept; getline drops the newline, so it is added back.
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("levels/c.bytes,")) without += line + "\n";
    // MakeDownloader uses the first list, the InitDownLoad call below the second.
    Script("Level.txt", Reply::Ok(release.listText));
    Script("Level.txt", Reply::Ok(without));
    Script("levels/b.bytes", Reply::Held());
    MakeDownloader();
    downloader->SetConcurrency(1);  // so that c waits in the queue
    auto inFlight = Ask("levels/b.bytes");
    int dropped = 0;
    downloader->DownLoad("levels/c.bytes", [&] { ++dropped; });
    bool listed = false;
    // The fetch of the list completes while b holds the only download place, so it does not wait
    // in the queue behind files.
    downloader->InitDownLoad([&](bool) { listed = true; });
    ASSERT_TRUE(Tick([&] { return listed; }));
    EXPECT_FALSE(downloader->list().Contains("levels/c.bytes"));
    // Ending b gives c its turn. The entry is looked up again at that moment, and the new list no
    // longer has it.
    ASSERT_TRUE(fake->Complete(std::string(kBase) + "levels/b.bytes",
                               Reply::Bytes(Bytes("levels/b.bytes"))));
    ASSERT_TRUE(Tick([&] { return inFlight->calls > 0; }));
    engine->Tick(1);
    // The dropped request is reported in the log alone; its callback is not run.
    EXPECT_EQ(dropped, 0);
    EXPECT_FALSE(downloader->busy());
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "DownLoad of levels/c.bytes dropped: the on-demand list Level.txt "
                            "fetched since does not name it"});
    EXPECT_EQ(fake->CountSent(std::string(kBase) + "levels/c.bytes"), 0u);
}

// The host "DownloadMgr2" goes: hot code destroys its component or its object,
// or the game loads a scene (the host is not kept across scene changes).
struct HostLoss {
    // Used twice: as the suffix of the test's name and, through PrintTo, in failure messages.
    const char* name;
    // A plain function pointer, so the lambdas listed below cannot capture anything; what they
    // need comes in as arguments.
    void (*destroy)(plat::engine::Engine&, AssetBundleFramework::VersionDownMgr&);
};

// gtest finds this through the namespace of HostLoss, so it has to stay beside the struct. Without
// it a failure would print the parameter as raw bytes.
void PrintTo(const HostLoss& loss, std::ostream* os) {
    *os << loss.name;
}

// Takes everything from the downloader tests and adds the way of destruction as a parameter, so
// each TEST_P below runs once for every HostLoss in the list.
class VersionDownMgrHostLossTest : public VersionDownMgrTest,
                                   public ::testing::WithParamInterface<HostLoss> {
protected:
    void LoseHost() {
        // The scene must be known before the SceneChange way loads it; the other ways leave it
        // unused.
        engine->RegisterScene("Game", [](plat::engine::Engine& e) { e.CreateObject("World"); });
        GetParam().destroy(*engine, *downloader);
    }
    // Checks that the component the downloader holds sits on the object the engine finds by name.
    // A pointer to the old component, or a host the engine no longer knows, would fail here.
    void ExpectNewLiveHost() {
        ASSERT_NE(downloader->downloadMgr(), nullptr);
        plat::engine::GameObject* host = engine->Find("DownloadMgr2");
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(downloader->downloadMgr()->gameObject(), host);
    }
};

TEST_P(VersionDownMgrHostLossTest, NextRequestMakesANewHostAndCompletes) {
    MakeDownloader(false);
    LoseHost();
    // A frame passes between the loss and the next request, so the downloader has to notice a host
    // that went while it was idle.
    engine->Tick(0.02);
    std::optional<bool> listed;
    downloader->InitDownLoad([&](bool ok) { listed = ok; });
    ASSERT_TRUE(Tick([&] { return listed.has_value(); }));
    EXPECT_TRUE(*listed);
    ExpectNewLiveHost();
    // Lost a second time, now with a list in place, to cover a file request as well as the list
    // fetch.
    LoseHost();
    engine->Tick(0.02);
    auto asked = Ask("levels/b.bytes");
    ASSERT_TRUE(Tick([&] { return asked->calls > 0; }));
    EXPECT_EQ(bundle_test::ReadBytes(persist() / "levels/b.bytes"), Bytes("levels/b.bytes"));
    ExpectNewLiveHost();
    // Nothing was running at either loss, so replacing the host is silent.
    EXPECT_EQ(ErrorCount(), 0u);
}

TEST_P(VersionDownMgrHostLossTest, DownloadInFlightEndsWithOneErrorLineAndTheQueueGoesOn) {
    Script("levels/b.bytes", Reply::Held());
    MakeDownloader();
    downloader->SetConcurrency(1);
    // b holds the single place with an answer that does not come, so it is surely in flight when
    // the host goes.
    auto inFlight = Ask("levels/b.bytes");
    auto queued = Ask("levels/c.bytes");
    EXPECT_TRUE(downloader->busy());
    LoseHost();
    // c runs on the new host without any further call from the test.
    ASSERT_TRUE(Tick([&] { return queued->calls > 0; }));
    engine->Tick(1);
    // The download that was cut off is neither repeated nor called back; the error line below is
    // its one trace.
    EXPECT_EQ(inFlight->calls, 0);
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "DownLoad of levels/b.bytes ended unfinished: its host DownloadMgr2 "
                            "was destroyed while it ran"});
    EXPECT_FALSE(downloader->busy());
    EXPECT_EQ(bundle_test::ReadBytes(persist() / "levels/c.bytes"), Bytes("levels/c.bytes"));
    ExpectNewLiveHost();
}

TEST_P(VersionDownMgrHostLossTest, EveryDownloadInFlightEndsWithOneErrorLineAndTheQueueGoesOn) {
    Script("levels/b.bytes", Reply::Held());
    Script("levels/c.bytes", Reply::Held());
    MakeDownloader();
    downloader->SetConcurrency(2);
    downloader->SetLookahead(0);  // d and a wait in the queue, not in the engine
    auto b = Ask("levels/b.bytes");
    auto c = Ask("levels/c.bytes");
    auto d = Ask("levels/d.bytes");
    auto a = Ask("levels/a.prefab");
    EXPECT_EQ(downloader->inFlight(), 2u);
    LoseHost();
    // The two waiting files complete, so both places were freed by the loss. A place still counted
    // for b or c would hold them back.
    ASSERT_TRUE(Tick([&] { return d->calls && a->calls; }));
    engine->Tick(1);
    EXPECT_EQ(b->calls + c->calls, 0);
    auto errors = Errors();
    // Sorted so that the check does not depend on the order in which the lost downloads are
    // reported.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "DownLoad of levels/b.bytes ended unfinished: its host DownloadMgr2 "
                          "was destroyed while it ran",
                          "DownLoad of levels/c.bytes ended unfinished: its host DownloadMgr2 "
                          "was destroyed while it ran"}));
    EXPECT_FALSE(downloader->busy());
    EXPECT_EQ(bundle_test::ReadBytes(persist() / "levels/d.bytes"), Bytes("levels/d.bytes"));
    ExpectNewLiveHost();
}

TEST_P(VersionDownMgrHostLossTest, ListFetchInFlightTellsItsCallerAndALaterFetchWorks) {
    // The first fetch is held so that the host goes while it runs; the second reply is for the
    // later attempt.
    Script("Level.txt", Reply::Held());
    Script("Level.txt", Reply::Ok(release.listText));
    MakeDownloader(false);
    std::vector<bool> told;
    downloader->InitDownLoad([&](bool ok) { told.push_back(ok); });
    LoseHost();
    ASSERT_TRUE(Tick([&] { return !told.empty(); }));
    // Unlike a file request, a lost list fetch does call back, with false, so a caller waiting for
    // the list is not left hanging.
    EXPECT_EQ(told, std::vector<bool>{false});
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "On-demand list Level.txt not fetched: its host DownloadMgr2 was "
                            "destroyed while the fetch ran"});
    downloader->InitDownLoad([&](bool ok) { told.push_back(ok); });
    ASSERT_TRUE(Tick([&] { return told.size() == 2; }));
    // The first caller is not told again when the later fetch succeeds.
    EXPECT_EQ(told, (std::vector<bool>{false, true}));
    EXPECT_EQ(downloader->list().size(), release.files.size());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, VersionDownMgrHostLossTest,
    ::testing::Values(
        HostLoss{"ComponentOnly",
                 [](plat::engine::Engine& e, AssetBundleFramework::VersionDownMgr& d) {
                     // Destroys the component through the downloader's own pointer; the next way
                     // destroys the object that carries it.
                     e.Destroy(d.downloadMgr());
                 }},
        HostLoss{"Object",
                 [](plat::engine::Engine& e, AssetBundleFramework::VersionDownMgr&) {
                     e.Destroy(e.Find("DownloadMgr2"));
                 }},
        HostLoss{"SceneChange",
                 [](plat::engine::Engine& e, AssetBundleFramework::VersionDownMgr&) {
                     // The game's own way of losing the host: no one destroys it by name, it goes
                     // with the old scene.
                     e.LoadScene("Game");
                 }}),
    [](const ::testing::TestParamInfo<HostLoss>& info) { return std::string(info.param.name); });

TEST_F(VersionDownMgrTest, ListWithABadLineKeepsTheEntriesBeforeItAndANewListReplacesIt) {
    // The third line has no comma and ends the reading: Level before it is kept, b after it is
    // not. That is why the list holds one entry below.
    Script("Level.txt", Reply::Ok("version,3.0\nLevel," + Md5Of("Level") +
                                  "\nno comma here\nlevels/b.bytes,x\n"));
    Script("Level.txt", Reply::Ok(release.listText));
    MakeDownloader(false);
    std::optional<bool> result;
    downloader->InitDownLoad([&](bool ok) { result = ok; });
    ASSERT_TRUE(Tick([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(downloader->list().size(), 1u);
    // The version line came before the bad one, so the global version is already changed although
    // the fetch reports false.
    EXPECT_EQ(Game::GameDefine::resVersion, "3.0");
    EXPECT_EQ(ErrorCount(), 1u);

    // Without this the next wait would end at once on the old answer.
    result.reset();
    downloader->InitDownLoad([&](bool ok) { result = ok; });
    ASSERT_TRUE(Tick([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    // The size equals that of the release, so the entry left by the broken list was replaced and
    // not counted twice.
    EXPECT_EQ(downloader->list().size(), release.files.size());
}

}  // namespace
}  // namespace bundle_shell_test
