// The on-demand bundle loader and the facade's asynchronous side, with the
// downloader on the scripted transport and real bundles.
#include "bundles/AssetbundleLoaderDown.h"

#include "bundles/OnDemandFixture.h"
#include "bundles/SimpleLoader.h"
#include "platform/engine/GameObject.h"

namespace bundle_shell_test {
namespace {

using namespace AssetBundleFramework;
using namespace plat::engine;
using Reply = plat::http::FakeTransport::Reply;

// Most tests follow one pattern: script replies or store files, call MakeDownloader, start
// requests with Load, then Tick until a condition holds. Replies and files that the first request
// depends on are put in place before MakeDownloader.
class AssetbundleLoaderDownTest : public OnDemandFixture {
protected:
    // A load request; `bundle` set when it called back.
    struct Loaded {
        // A count, not a flag, so that a second callback for one request would show.
        int calls = 0;
        // True when the callback ran before Load returned, which means the request had to wait for
        // no download.
        bool atOnce = false;
        bool returned = false;
        std::shared_ptr<AssetBundle> bundle;
    };
    // The record is shared between the callback and the test, so a callback that comes late still
    // writes to a live object.
    std::shared_ptr<Loaded> Load(const std::string& path) {
        auto l = std::make_shared<Loaded>();
        AssetbundleLoaderDown::LoadAssetBundleDependcy(path, [l](std::shared_ptr<AssetBundle> b) {
            l->calls++;
            l->bundle = std::move(b);
            if (!l->returned) l->atOnce = true;
        });
        // Set only after the loader call has come back. A callback that finds it still false ran
        // inside the call, and that is how atOnce is decided.
        l->returned = true;
        return l;
    }
};

TEST_F(AssetbundleLoaderDownTest,
       DownloadOnlyFetchesTheManifestThenEachBundleInListOrderAndOpensNone) {
    MakeDownloader();
    int ended = 0;
    AssetbundleLoaderDown::DownAssetBundleDependcy("Levels/A.prefab", [&] { ++ended; });
    ASSERT_TRUE(Tick([&] { return ended > 0; }));
    // One more tick gives a surplus callback the chance to arrive before the count is checked.
    engine->Tick(1);
    EXPECT_EQ(ended, 1);
    // Dependencies of A collected as D, B, C and handled from the end: C, B, D; A last.
    EXPECT_EQ(Requested(),
              (std::vector<std::string>{"Level.txt", "Level", "levels/c.bytes", "levels/b.bytes",
                                        "levels/d.bytes", "levels/a.prefab"}));
    // The download-only call leaves the bundle cache empty, so the files land on disk without
    // being opened as bundles.
    EXPECT_EQ(AssetbundleLoaderDown::CachedBundleCount(), 0u);
    for (auto& f : release.files)
        EXPECT_EQ(bundle_test::ReadBytes(persist() / f.path), Bytes(f.path)) << f.path;
    // Only the requested path gets a "Load Res: " line; the three dependencies fetched with it get
    // none.
    EXPECT_EQ(Lines({"Load Res: "}), std::vector<std::string>{"Load Res: Levels/A.prefab"});
    EXPECT_EQ(Lines({"assetbundleFile:"}),
              std::vector<std::string>{"assetbundleFile:" + (persist() / "Level").string()});

    // A load request afterwards downloads nothing and opens the stored copies.
    auto loaded = Load("Levels/A.prefab");
    // With the manifest loaded and the four files stored there is nothing to wait for, so the
    // answer comes inside the call.
    EXPECT_TRUE(loaded->atOnce);
    ASSERT_TRUE(loaded->bundle);
    EXPECT_EQ(loaded->bundle->name(), "Levels/A.prefab");
    // Still the six requests from before: the list, the manifest and four bundles.
    EXPECT_EQ(Requested().size(), 6u);
    // A and its dependencies B, C and D.
    EXPECT_EQ(AssetbundleLoaderDown::CachedBundleCount(), 4u);
}

TEST_F(AssetbundleLoaderDownTest, CachedRequestCallsBackInsideTheCallAndTouchesNoFile) {
    MakeDownloader();
    auto first = Load("Levels/B.bytes");
    ASSERT_TRUE(Tick([&] { return first->calls > 0; }));
    EXPECT_FALSE(first->atOnce);
    // With the stored files gone, the second request can only be answered from the cache.
    fs::remove_all(persist() / "levels");
    // The other spelling must find the same entry, because cache keys ignore case.
    auto second = Load("levels/b.BYTES");
    EXPECT_TRUE(second->atOnce);
    EXPECT_EQ(second->bundle, first->bundle);
    ASSERT_TRUE(second->bundle);
    EXPECT_EQ(second->bundle->LoadAsset<TextAsset>("B")->text(), "b");
}

TEST_F(AssetbundleLoaderDownTest,
       EmptyListDownloadsNothingOpensStoredFilesAndDeliversMissingAsNothing) {
    // This list carries a version but names no file, so the loader has nothing to fetch and uses
    // what is stored. C is left out of the stored files on purpose.
    Script("Level.txt", Reply::Ok("version,2.0.1\n"));
    Store("Level");
    Store("levels/b.bytes");
    Store("levels/d.bytes");
    MakeDownloader();
    auto b = Load("Levels/B.bytes");
    EXPECT_TRUE(b->atOnce);
    ASSERT_TRUE(b->bundle);
    auto c = Load("Levels/C.bytes");
    EXPECT_TRUE(c->atOnce);
    // A missing bundle still gets its one callback, with null, so a caller that waits for the
    // answer is not left hanging.
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->bundle, nullptr);
    EXPECT_EQ(Requested(), std::vector<std::string>{"Level.txt"});
}

TEST_F(AssetbundleLoaderDownTest, StoredFileThatHoldsAnotherBundleIsDeliveredAsNothing) {
    Script("Level.txt", Reply::Ok("version,2.0.1\n"));  // nothing listed: stored files are used
    Store("Level");
    fs::create_directories(persist() / "levels");
    // D's bytes are stored under C's file name. The bundle records its own name inside, and the
    // loader compares that with the name it asked for, so a valid bundle in the wrong place is
    // refused.
    fs::copy_file(release.contentDir / "levels/d.bytes", persist() / "levels/c.bytes");
    MakeDownloader();
    auto c = Load("Levels/C.bytes");
    EXPECT_EQ(c->calls, 1);
    EXPECT_EQ(c->bundle, nullptr);
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "AssetBundle: cannot open " + (persist() / "levels/c.bytes").string() +
                            ": it records the bundle name \"Levels/D.bytes\", not "
                            "\"levels/c.bytes\""});
}

TEST_F(AssetbundleLoaderDownTest, DownloadPathOutsideTheAppsFoldersIsRefused) {
    MakeDownloader();
    auto first = Load("Levels/C.bytes");  // the manifest, from the persistent directory
    ASSERT_TRUE(Tick([&] { return first->calls > 0; }));
    const std::string outside = release.contentDir.string();
    // Download_Path returns a reference, so the test can move it. The manifest is already loaded
    // by now, which leaves the bundle file as the only thing the new path affects.
    AssetbundleLoaderDown::Download_Path() = outside;
    log->Clear();
    auto d = Load("Levels/D.bytes");
    ASSERT_TRUE(Tick([&] { return d->calls > 0; }));
    EXPECT_EQ(d->bundle, nullptr);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Refused bundle file " + outside +
                                                 "/levels/d.bytes: outside the persistent and "
                                                 "package directories"});
}

TEST_F(AssetbundleLoaderDownTest, RequestWithoutDownloaderEndsWithOneErrorAndNoCallback) {
    // MakeDownloader is not called here. Unlike a missing bundle, which is delivered as null, this
    // request ends without a callback, and the error line is its only trace.
    auto l = Load("Levels/A.prefab");
    for (int i = 0; i < 5; ++i) engine->Tick(0.1);
    EXPECT_EQ(l->calls, 0);
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("no on-demand downloader"), std::string::npos) << errors[0];
}

TEST_F(AssetbundleLoaderDownTest, ManifestThatCannotBeHadEndsTheRequestAndTheNextOneTriesAgain) {
    Script("Level", Reply::Status(404));
    MakeDownloader();
    auto l = Load("Levels/A.prefab");
    // No callback will come for this request, so the wait is on the downloader becoming idle.
    ASSERT_TRUE(Tick([&] { return !downloader->busy(); }));
    // Five ticks of 0.5 give a late callback time to show up.
    for (int i = 0; i < 5; ++i) engine->Tick(0.5);
    EXPECT_EQ(l->calls, 0);
    // The failure leaves no manifest behind, so the next request starts over instead of reusing a
    // failed state.
    EXPECT_EQ(AssetbundleLoaderDown::manifest(), nullptr);
    Store("Level");  // now present (and current)
    auto again = Load("Levels/C.bytes");
    ASSERT_TRUE(Tick([&] { return again->calls > 0; }));
    EXPECT_TRUE(again->bundle);
}

TEST_F(AssetbundleLoaderDownTest, OverlappingRequestsThatNeedDownloadsBothComplete) {
    MakeDownloader();
    auto a = Load("Levels/A.prefab");
    auto c = Load("Levels/C.bytes");
    auto d = Load("Levels/D.bytes");
    // C and D are also dependencies of A, so the three requests compete for the same files while
    // downloads are still running.
    ASSERT_TRUE(Tick([&] { return a->calls && c->calls && d->calls; }));
    ASSERT_TRUE(a->bundle && c->bundle && d->bundle);
    // Every file fetched once, one download at a time.
    EXPECT_EQ(Requested().size(), 6u);
    EXPECT_EQ(ErrorCount(), 0u);
}

TEST_F(AssetbundleLoaderDownTest, OverlappingRequestsForOneBundleReadTheManifestAndOpenItOnce) {
    MakeDownloader();
    // The count covers bundles outside this loader too, so the test compares the difference, not
    // the total.
    const size_t openBefore = AssetBundle::LoadedBundleCount();
    auto first = Load("Levels/A.prefab");
    auto second = Load("Levels/A.prefab");
    ASSERT_TRUE(Tick([&] { return first->calls && second->calls; }));
    ASSERT_TRUE(first->bundle);
    // Both callers get the same object, not two bundles opened from one file.
    EXPECT_EQ(second->bundle, first->bundle);
    EXPECT_EQ(Lines({"Load Manifest Finished"}).size(), 1u);
    // A and its three dependencies, each one live bundle object.
    EXPECT_EQ(AssetBundle::LoadedBundleCount() - openBefore, 4u);
    EXPECT_EQ(Requested().size(), 6u);
}

TEST_F(AssetbundleLoaderDownTest, CyclicManifestIsReportedOnceAndTheRequestCompletes) {
    Script("Level.txt", Reply::Ok("version,2.0.1\n"));
    // A needs B and B needs A. The walk from A meets A again below B, skips that edge and still
    // opens both bundles.
    WriteManifest(
        persist() / "Level", "Level",
        {{"Levels/A.prefab", {"Levels/B.bytes"}}, {"Levels/B.bytes", {"Levels/A.prefab"}}});
    Store("levels/a.prefab");
    Store("levels/b.bytes");
    MakeDownloader();
    auto a = Load("Levels/A.prefab");
    ASSERT_TRUE(a->atOnce);
    EXPECT_TRUE(a->bundle);
    EXPECT_EQ(Errors(),
              std::vector<std::string>{
                  "Cyclic bundle dependency, edge skipped: Levels/A.prefab -> Levels/B.bytes -> "
                  "Levels/A.prefab"});
    // The record of reported cycles belongs to the loader state, so a reset clears it. The log is
    // not cleared, which is why the count goes from one to two.
    BundlesContext::Process().ResetOnDemandLoader();
    Load("Levels/A.prefab");
    EXPECT_EQ(ErrorCount(), 2u);  // a fresh loader state reports it again, once
}

TEST_F(AssetbundleLoaderDownTest, ListGivenByTheCallerIsHandledFromItsEnd) {
    MakeDownloader();
    int done = 0;
    // The manifest first (a request does it), then a list of our own.
    auto warm = Load("Levels/D.bytes");
    ASSERT_TRUE(Tick([&] { return warm->calls > 0; }));
    AssetbundleLoaderDown::LoadAllDependencies(
        {"Levels/B.bytes", "Levels/C.bytes"}, [&] { ++done; }, true);
    ASSERT_TRUE(Tick([&] { return done > 0; }));
    auto req = Requested();
    // Only the last two requests belong to this list; those before them come from the warm-up.
    // Given B then C, the loader fetches C first.
    EXPECT_EQ(std::vector<std::string>(req.end() - 2, req.end()),
              (std::vector<std::string>{"levels/c.bytes", "levels/b.bytes"}));
}

TEST_F(AssetbundleLoaderDownTest, LoadByDownReturnsNothingAndDeliversTheAsset) {
    MakeDownloader();
    std::shared_ptr<TextAsset> got;
    bool called = false;
    // The return value is null even when the load succeeds; the asset arrives through the callback
    // alone.
    EXPECT_EQ(SimpleLoader::LoadByDown<TextAsset>("Levels/C.bytes",
                                                  [&](std::shared_ptr<TextAsset> t) {
                                                      called = true;
                                                      got = std::move(t);
                                                  }),
              nullptr);
    EXPECT_FALSE(called);
    ASSERT_TRUE(Tick([&] { return called; }));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text(), "c");
    EXPECT_TRUE(log->Contains("<color=#26FF1C>LoadRes</color>:Levels/C.bytes"));

    // Cached now: the callback runs before LoadByDown returns; a wrong type gives nothing.
    called = false;
    // It starts as a real object, so finding null afterwards proves that the callback was run with
    // null.
    std::shared_ptr<ObjectTemplateAsset> wrong =
        std::make_shared<ObjectTemplateAsset>("x", bundle_test::Obj("x"));
    EXPECT_EQ(
        SimpleLoader::LoadByDown<ObjectTemplateAsset>("Levels/C.bytes",
                                                      [&](std::shared_ptr<ObjectTemplateAsset> t) {
                                                          called = true;
                                                          wrong = std::move(t);
                                                      }),
        nullptr);
    EXPECT_TRUE(called);
    EXPECT_EQ(wrong, nullptr);
}

TEST_F(AssetbundleLoaderDownTest, InstantiateGameObjectDownPlacesTheCopyUnderALiveParentOnly) {
    MakeDownloader();
    GameObject* parent = engine->CreateObject("Parent");
    GameObject* placed = nullptr;
    // The path has no extension, yet the bundle fetched for it is levels/a.prefab.
    SimpleLoader::InstantiateGameObjectDown("Levels/A", parent, [&](GameObject* g) { placed = g; });
    ASSERT_TRUE(Tick([&] { return placed != nullptr; }));
    EXPECT_EQ(placed->parent(), parent);
    EXPECT_EQ(placed->name(), "A");

    // A parent destroyed before the template arrives gets nothing.
    BundlesContext::Process().ResetOnDemandLoader();
    // The reset drops the loader's state and this removes the stored copies, so the template must
    // be downloaded again. That leaves time to destroy the parent first.
    fs::remove_all(persist() / "levels");
    GameObject* doomed = engine->CreateObject("Doomed");
    bool called = false;
    SimpleLoader::InstantiateGameObjectDown("Levels/A", doomed,
                                            [&](GameObject*) { called = true; });
    engine->Destroy(doomed);
    // The copy is stored off the main thread before its answer is taken there: wait for
    // the answer's error line, not for the file.
    ASSERT_TRUE(Tick([&] {
        return !downloader->busy() && downloader->queued() == 0 && ErrorCount() >= 1u;
    }));
    engine->Tick(0.1);
    EXPECT_TRUE(fs::exists(persist() / "levels/a.prefab"));
    // The download itself completes and its file is kept. Only the placing is given up, with one
    // error and no callback.
    EXPECT_FALSE(called);
    EXPECT_EQ(ErrorCount(), 1u);
}

}  // namespace
}  // namespace bundle_shell_test
