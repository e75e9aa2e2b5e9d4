// The packaged bundle loader on real bundles in a real zip package, with the
// version manager's answers steering files to the persistent directory.
#include "bundles/AssetbundleLoader.h"

#include <fstream>

#include "bundles/BundleShellFixture.h"

namespace bundle_shell_test {
namespace {

using AssetBundleFramework::AssetbundleLoader;
using AssetBundleFramework::BundlesContext;
using namespace plat::engine;

// Prefixes that pick the lines of a dependency walk out of the log: the request, each dependency
// visited and each package file opened. Their order shows that dependencies open before the bundle
// that needs them.
const std::vector<std::string> kWalk = {"Load Res: ", "Load dependency: ", "bundlePath:"};

class AssetbundleLoaderTest : public BundleShellFixture {
protected:
    // The order matters: the base set-up comes first, then the release is packed, and only then
    // can the engine start on the finished package. The engine gets the package both as a jar URL
    // and as a plain path.
    void SetUp() override {
        BundleShellFixture::SetUp();
        release = Pack(Source(tmp / "src"), tmp / "out");
        package = release.package->string();
        StartEngine("jar:file://" + package + "!/assets", package);
        // The prefix of packaged bundle paths. X, for example, is opened as root +
        // "/appres/x.bytes".
        root = "jar:file://" + package + "!/assets/Android";
    }
    packer::SourceFolder Source(const fs::path& dir) {
        packer::SourceFolder src(dir, "Android", "1.0.0");
        // Entry needs Main and Common, and Main needs Common too, so one request for Entry reaches
        // Common by two ways. The names mix upper and lower case, while the packed files are all
        // lower case.
        src.AddPrefab("AppRes/Entry/Entry.prefab", bundle_test::SampleTemplate(),
                      {"AppRes/Atlas/Main.spriteatlas", "appres/shared/Common.bytes"})
            .AddAtlas("AppRes/Atlas/Main.spriteatlas", {"icon"}, {"appres/shared/Common.bytes"})
            .AddText("appres/shared/Common.bytes", "common")
            .AddText("appres/hybrid/System.dll.bytes", "aot metadata")
            .AddText("AppRes/X.bytes", "x");
        return src;
    }
    // Makes the version manager report `name` as downloaded.
    void Downloaded(const std::string& name) {
        // Created on first use, so a test that never calls this runs without a version manager and
        // loads everything from the package.
        if (!versionMgr) versionMgr = std::make_unique<Game::VersionMgr>();
        versionMgr->dicDownLoadLocalPath.Set(name, "md5");
    }
    // The same, where the package holds the very file the downloaded list records.
    void DownloadedAsPackaged(const std::string& name) {
        Downloaded(name);
        // Equal values in both lists mark the two copies as the same file. That lets the package
        // step in when the downloaded copy is damaged; with Downloaded alone it may not.
        versionMgr->dicPackagePath.Set(name, "md5");
    }
    // Copies a file of a release into the persistent directory.
    void Store(const packer::PackResult& from, const std::string& file) {
        fs::create_directories((persist() / file).parent_path());
        fs::copy_file(from.contentDir / file, persist() / file,
                      fs::copy_options::overwrite_existing);
    }

    packer::PackResult release;
    std::string package;
    std::string root;
};

TEST_F(AssetbundleLoaderTest, FirstRequestLoadsManifestThenEachDependencyBeforeItsUser) {
    auto entry = AssetbundleLoader::LoadRes<ObjectTemplateAsset>("AppRes/Entry/Entry.prefab");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->root(), bundle_test::SampleTemplate());
    // A "Load dependency" line is written on the way down and a "bundlePath" line when a bundle is
    // opened, after everything it needs. Common lies deepest and opens first, then Main, and Entry
    // last.
    std::vector<std::string> expected = {
        "ROOT_PATH:" + root,
        "RootPath:" + root,
        "manifestInfo:Android",
        "assetbundleFile:" + root + "/Android",
        "jar:file://" + package + "!/assets",
        "Load Manifest Finished",
        "Load Res: AppRes/Entry/Entry.prefab",
        "Load dependency: AppRes/Atlas/Main.spriteatlas",
        "Load dependency: appres/shared/Common.bytes",
        "bundlePath:" + root + "/appres/shared/common.bytes",
        "bundlePath:" + root + "/appres/atlas/main.spriteatlas",
        // Reached a second way: logged again, opened once (the cache answers).
        "Load dependency: appres/shared/Common.bytes",
        "bundlePath:" + root + "/appres/entry/entry.prefab",
    };
    EXPECT_EQ(log->Messages(), expected);
    // Entry, Main and Common. The manifest bundle is not counted in this cache.
    EXPECT_EQ(AssetbundleLoader::CachedBundleCount(), 3u);
    EXPECT_EQ(ErrorCount(), 0u);
}

TEST_F(AssetbundleLoaderTest, SecondRequestOpensNothingButLogsItsWalkAgain) {
    auto first = AssetbundleLoader::LoadRes<ObjectTemplateAsset>("AppRes/Entry/Entry.prefab");
    log->Clear();
    auto second = AssetbundleLoader::LoadRes<ObjectTemplateAsset>("AppRes/Entry/Entry.prefab");
    // The cached bundle hands out the same asset object again, not a second copy.
    EXPECT_EQ(first, second);
    // No "bundlePath" and no manifest lines this time, since nothing is opened. Common still
    // appears twice, once through Main and once as Entry's own dependency.
    EXPECT_EQ(log->Messages(), (std::vector<std::string>{
                                   "Load Res: AppRes/Entry/Entry.prefab",
                                   "Load dependency: AppRes/Atlas/Main.spriteatlas",
                                   "Load dependency: appres/shared/Common.bytes",
                                   "Load dependency: appres/shared/Common.bytes",
                               }));
}

TEST_F(AssetbundleLoaderTest, PathsDifferingInCaseShareOneEntryAndOneFile) {
    auto a = AssetbundleLoader::LoadRes<TextAsset>("AppRes/X.bytes");
    auto b = AssetbundleLoader::LoadRes<TextAsset>("appres/x.bytes");
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->text(), "x");
    // One line for two requests, and in lower case: the file path is built from the lowered name,
    // whatever case the caller used.
    EXPECT_EQ(Lines({"bundlePath:"}),
              std::vector<std::string>{"bundlePath:" + root + "/appres/x.bytes"});
    EXPECT_EQ(AssetbundleLoader::CachedBundleCount(), 1u);
}

TEST_F(AssetbundleLoaderTest, AssetNameIsBetweenLastSlashAndLastDot) {
    auto module = AssetbundleLoader::LoadRes<TextAsset>("appres/hybrid/System.dll.bytes");
    ASSERT_TRUE(module);
    // Only the last extension is cut, so "System.dll.bytes" gives "System.dll" and not "System".
    EXPECT_EQ(module->name(), "System.dll");
    // Asking for the wrong type gives null, while a path with no asset name in it throws.
    EXPECT_EQ(AssetbundleLoader::LoadRes<ObjectTemplateAsset>("appres/hybrid/System.dll.bytes"),
              nullptr);
    // Without a slash the name starts at the beginning of the path.
    EXPECT_EQ(AssetbundleLoader::GetAssetName("Entry.prefab"), "Entry");
    // Nothing stands between the slash and the dot, which gives an empty name and no exception.
    EXPECT_EQ(AssetbundleLoader::GetAssetName("a/.bytes"), "");
    // The last dot is at index 1 and the last slash at index 3, so the dot does not end a file
    // name and there is nothing to cut.
    EXPECT_THROW(AssetbundleLoader::GetAssetName("a.b/c"), std::out_of_range);
    EXPECT_THROW(AssetbundleLoader::GetAssetName("plain"), std::out_of_range);
}

TEST_F(AssetbundleLoaderTest, PathWithoutAssetNameThrowsAfterItsBundleOpened) {
    // A stored bundle under a name without extension (only an update can put one there).
    WriteBundle(persist() / "noext", "noext", "x");
    Downloaded("noext");
    EXPECT_THROW(AssetbundleLoader::LoadRes<TextAsset>("noext"), std::out_of_range);
    // The bundle was opened and cached before the asset name was worked out, so the exception
    // leaves one entry behind.
    EXPECT_EQ(AssetbundleLoader::CachedBundleCount(), 1u);
}

TEST_F(AssetbundleLoaderTest, UpdatedManifestComesFromDownloadsAndEachBundleFollowsItsOwnAnswer) {
    // An update in which Entry depends on Common only, stored with its Common.
    auto src = Source(tmp / "src2");
    // The new manifest drops Main from Entry's dependencies. The walk below shows which manifest
    // was used: the package's would also visit Main.
    src.SetDependencies("AppRes/Entry/Entry.prefab", {"appres/shared/Common.bytes"})
        .AddText("appres/shared/Common.bytes", "common, updated");
    auto update = Pack(src, tmp / "out2");
    Store(update, "Android");
    Store(update, "appres/shared/common.bytes");
    // Only these two names are reported as downloaded. Entry is not, so it still comes from the
    // package, although the manifest describing it is the updated one.
    Downloaded("Android");
    Downloaded("appres/shared/common.bytes");

    ASSERT_TRUE(AssetbundleLoader::LoadRes<ObjectTemplateAsset>("AppRes/Entry/Entry.prefab"));
    EXPECT_EQ(Lines({"assetbundleFile:"}),
              std::vector<std::string>{"assetbundleFile:" + (persist() / "Android").string()});
    // Common has a dependency line but no "bundlePath" line, because that line is written for
    // files opened under the package root and not for downloaded copies.
    EXPECT_EQ(Lines(kWalk), (std::vector<std::string>{
                                "Load Res: AppRes/Entry/Entry.prefab",
                                "Load dependency: appres/shared/Common.bytes",
                                "bundlePath:" + root + "/appres/entry/entry.prefab",
                            }));
    // The text proves that the downloaded Common was opened, since the package's copy says only
    // "common".
    EXPECT_EQ(AssetbundleLoader::LoadRes<TextAsset>("appres/shared/Common.bytes")->text(),
              "common, updated");
}

TEST_F(AssetbundleLoaderTest, ADownloadedCopyThatDoesNotOpenLeavesTheListAndThePackageServes) {
    // Damaged storage: a listed copy whose bytes are no bundle, and one that is gone.
    for (bool gone : {false, true}) {
        SCOPED_TRACE(gone ? "copy gone" : "copy damaged");
        // Without the reset the second round would be answered from the cache and never look at
        // the stored copy.
        BundlesContext::Process().ResetPackagedLoader();
        // Listed anew in each round, because the loader takes a damaged copy off the list.
        DownloadedAsPackaged("appres/x.bytes");
        fs::remove(persist() / "appres/x.bytes");
        if (!gone) {
            fs::create_directories(persist() / "appres");
            std::ofstream(persist() / "appres/x.bytes") << "rotten bytes";
        }
        log->Clear();
        auto x = AssetbundleLoader::LoadRes<TextAsset>("AppRes/X.bytes");
        ASSERT_TRUE(x);
        EXPECT_EQ(x->text(), "x");  // the package copy
        // With the entry gone, later requests go straight to the package and do not look for the
        // missing copy again.
        EXPECT_FALSE(versionMgr->CheckFileIsInVersionFile("appres/x.bytes"));
        EXPECT_FALSE(fs::exists(persist() / "appres/x.bytes"));
        EXPECT_EQ(Lines({"Downloaded copy appres/x.bytes is damaged"}).size(), 1u);
        EXPECT_TRUE(log->ContainsSubstring("the package's copy of the same file serves"));
    }
}

TEST_F(AssetbundleLoaderTest, ADamagedDownloadedCopyOfANewerFileIsNeverServedFromThePackage) {
    // The downloaded list records another file than the package's, for a bundle and for
    // the manifest. Without a server list to fetch it from, nothing serves it.
    for (const std::string name : {"appres/x.bytes", "Android"}) {
        SCOPED_TRACE(name);
        BundlesContext::Process().ResetPackagedLoader();
        // A new manager for each round keeps the name listed in the round before from affecting
        // this one.
        versionMgr.reset();
        // The package list gets no matching value here, so the package's copy does not count as
        // the same file and must not stand in for the newer one.
        Downloaded(name);
        fs::create_directories((persist() / name).parent_path());
        std::ofstream(persist() / name) << "rotten bytes";
        log->Clear();
        // For "Android" the request fails because there is no manifest; for X the manifest loads
        // from the package and the bundle itself fails.
        EXPECT_EQ(AssetbundleLoader::LoadRes<TextAsset>("AppRes/X.bytes"), nullptr);
        // The entry stays on the list even though the file is removed. Taking it off would let the
        // next request fall back to the package's older copy.
        EXPECT_TRUE(versionMgr->CheckFileIsInVersionFile(name));
        EXPECT_FALSE(fs::exists(persist() / name));
        EXPECT_TRUE(log->Contains("Downloaded copy " + name +
                                  " is damaged (the bundle cannot be opened); it is removed and "
                                  "fetched again"));
        EXPECT_TRUE(log->Contains("Downloaded copy " + name +
                                  " cannot be fetched again: the server list does not name it, "
                                  "the downloaded list records md5"));
        EXPECT_EQ(Lines({"bundlePath:" + root + "/appres/x.bytes"}).size(), 0u);
        // When X is damaged, the packaged manifest is read once as usual. When the manifest itself
        // is damaged, the packaged one must not be opened at all.
        const size_t packagedManifest = name == "Android" ? 0u : 1u;
        EXPECT_EQ(Lines({"assetbundleFile:" + root + "/Android"}).size(), packagedManifest);
    }
}

TEST_F(AssetbundleLoaderTest, RequestBeforeAnyManifestReturnsNothingAndTriesAgainWithTheKey) {
    // ROOT_PATH returns a reference, so the value is copied here before it is overwritten.
    const std::string real = AssetbundleLoader::ROOT_PATH();
    AssetbundleLoader::ROOT_PATH() = (persist() / "nowhere").string();  // no manifest there
    EXPECT_EQ(AssetbundleLoader::LoadAssetBundleDependcy("AppRes/X.bytes"), nullptr);
    EXPECT_EQ(AssetbundleLoader::CachedBundleCount(), 0u);
    // The failed attempt leaves no manifest set, so the next request tries to load it again.
    EXPECT_EQ(AssetbundleLoader::manifest(), nullptr);
    // Someone hands the engine another key meanwhile; the next attempt hands the right one again.
    AssetBundle::SetDecryptKey(bundle_test::MakeKey(99));
    AssetbundleLoader::ROOT_PATH() = real;
    // This can only succeed if the loader sets its own key again on every attempt; a key handed
    // over once at the start would have been replaced by the wrong one above.
    EXPECT_TRUE(AssetbundleLoader::LoadAssetBundleDependcy("AppRes/X.bytes"));
    // One line for each attempt, the failed one and the one that worked.
    EXPECT_EQ(Lines({"manifestInfo:"}).size(), 2u);
}

TEST_F(AssetbundleLoaderTest, ManifestBundleWithoutManifestIsNoManifest) {
    // A bundle named "Android" that holds no manifest asset.
    WriteBundle(persist() / "Android", "Android", "not a manifest");
    Downloaded("Android");
    EXPECT_EQ(AssetbundleLoader::LoadAssetBundleDependcy("AppRes/X.bytes"), nullptr);
    // The line is written although no manifest was found, so it marks the end of an attempt and
    // not its success.
    EXPECT_EQ(Lines({"Load Manifest Finished"}).size(), 1u);
    EXPECT_EQ(AssetbundleLoader::LoadAssetBundleDependcy("AppRes/X.bytes"), nullptr);
    EXPECT_EQ(Lines({"Load Manifest Finished"}).size(), 2u);  // tried again
    EXPECT_EQ(AssetbundleLoader::CachedBundleCount(), 0u);
}

TEST_F(AssetbundleLoaderTest, CyclicManifestIsReportedOnceAndTheRequestStillCompletes) {
    // Entry needs Main, Main needs Common, and Common needs Entry again. The last name is spelled
    // in another case, so the loop is only found if names are compared without regard to case.
    WriteManifest(persist() / "Android", "Android",
                  {{"AppRes/Entry/Entry.prefab", {"AppRes/Atlas/Main.spriteatlas"}},
                   {"AppRes/Atlas/Main.spriteatlas", {"appres/shared/Common.bytes"}},
                   {"appres/shared/Common.bytes", {"appres/entry/ENTRY.prefab"}}});
    Downloaded("Android");
    ASSERT_TRUE(AssetbundleLoader::LoadRes<ObjectTemplateAsset>("AppRes/Entry/Entry.prefab"));
    EXPECT_EQ(Errors(), std::vector<std::string>{
                            "Cyclic bundle dependency, edge skipped: AppRes/Entry/Entry.prefab -> "
                            "AppRes/Atlas/Main.spriteatlas -> appres/shared/Common.bytes -> "
                            "appres/entry/ENTRY.prefab"});
    // Only the edge that closes the loop is skipped. All three bundles are still opened.
    EXPECT_EQ(AssetbundleLoader::CachedBundleCount(), 3u);
    ASSERT_TRUE(AssetbundleLoader::LoadRes<ObjectTemplateAsset>("AppRes/Entry/Entry.prefab"));
    // A second request over the same loop adds no error, as the loader remembers that it has
    // reported it.
    EXPECT_EQ(ErrorCount(), 1u);
}

TEST_F(AssetbundleLoaderTest, SharedDependencyIsWalkedOncePerRequestAndOpenedOnce) {
    // A -> B, C; B -> D; C -> D; D -> E (names of real bundles of the package).
    const std::string A = "AppRes/Entry/Entry.prefab", B = "AppRes/Atlas/Main.spriteatlas",
                      C = "AppRes/X.bytes", D = "appres/shared/Common.bytes",
                      E = "appres/hybrid/System.dll.bytes";
    WriteManifest(persist() / "Android", "Android", {{A, {B, C}}, {B, {D}}, {C, {D}}, {D, {E}}});
    Downloaded("Android");
    ASSERT_TRUE(AssetbundleLoader::LoadAssetBundleDependcy(A));
    // D is logged under both B and C, but E only once: when D is reached again in the same
    // request, its own dependencies are not walked a second time. E is deepest and opens first,
    // and A opens last.
    EXPECT_EQ(Lines(kWalk), (std::vector<std::string>{
                                "Load Res: " + A,
                                "Load dependency: " + B,
                                "Load dependency: " + D,
                                "Load dependency: " + E,
                                "bundlePath:" + root + "/appres/hybrid/system.dll.bytes",
                                "bundlePath:" + root + "/appres/shared/common.bytes",
                                "bundlePath:" + root + "/appres/atlas/main.spriteatlas",
                                "Load dependency: " + C,
                                "Load dependency: " + D,
                                "bundlePath:" + root + "/appres/x.bytes",
                                "bundlePath:" + root + "/appres/entry/entry.prefab",
                            }));
}

TEST_F(AssetbundleLoaderTest, SwappedDownloadedCopyIsRefusedNamingBothAndThePackageCopyServes) {
    // A stored copy of X that holds Common (a swapped or misnamed file).
    fs::create_directories(persist() / "appres");
    fs::copy_file(release.contentDir / "appres/shared/common.bytes", persist() / "appres/x.bytes");
    // Recorded as the same file as the package's, so the package may serve once the stored copy is
    // refused.
    DownloadedAsPackaged("appres/x.bytes");
    auto x = AssetbundleLoader::LoadRes<TextAsset>("AppRes/X.bytes");
    ASSERT_TRUE(x);
    EXPECT_EQ(x->text(), "x");
    auto errors = Errors();
    // Two errors for one bad file: the engine's, which says why the bundle did not open, and the
    // loader's, which says that the downloaded copy is given up.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "AssetBundle: cannot open " + (persist() / "appres/x.bytes").string() +
                             ": it records the bundle name \"appres/shared/Common.bytes\", not "
                             "\"appres/x.bytes\"");
    EXPECT_TRUE(errors[1].starts_with("Downloaded copy appres/x.bytes is damaged")) << errors[1];
}

TEST_F(AssetbundleLoaderTest, DownloadedManifestFileThatHoldsAnotherBundleIsNotTheManifest) {
    Store(release, "appres/x.bytes");
    // A valid bundle under the wrong name: X's file now sits where the downloaded manifest is
    // expected.
    fs::rename(persist() / "appres/x.bytes", persist() / "Android");
    DownloadedAsPackaged("Android");
    ASSERT_TRUE(AssetbundleLoader::LoadAssetBundleDependcy("AppRes/X.bytes"));
    auto errors = Errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "AssetBundle: cannot open " + (persist() / "Android").string() +
                             ": it records the bundle name \"AppRes/X.bytes\", not \"Android\"");
    // The downloaded path is tried first and the package's second, within the same request.
    EXPECT_EQ(Lines({"assetbundleFile:"}),
              (std::vector<std::string>{"assetbundleFile:" + (persist() / "Android").string(),
                                        "assetbundleFile:" + root + "/Android"}));
}

TEST_F(AssetbundleLoaderTest, RootsOutsideTheAppsFoldersAreRefusedForTheManifestAndBundles) {
    // Authentic bundles, but in a folder that is neither persistent nor package.
    const std::string outside = release.contentDir.string();
    AssetbundleLoader::ROOT_PATH() = outside;
    EXPECT_EQ(AssetbundleLoader::LoadAssetBundleDependcy("AppRes/X.bytes"), nullptr);
    EXPECT_EQ(AssetbundleLoader::manifest(), nullptr);
    EXPECT_EQ(Errors(), std::vector<std::string>{"Refused manifest bundle file " + outside +
                                                 "/Android: outside the persistent and package "
                                                 "directories"});
    AssetbundleLoader::ROOT_PATH() = root;
    // A good request in between loads the manifest, so the refusals that follow concern bundle
    // files alone.
    ASSERT_TRUE(AssetbundleLoader::LoadRes<TextAsset>("appres/shared/Common.bytes"));
    log->Clear();
    AssetbundleLoader::ROOT_PATH() = outside;
    EXPECT_EQ(AssetbundleLoader::LoadRes<TextAsset>("AppRes/X.bytes"), nullptr);
    // A bundle listed as downloaded takes its folder from Download_Path and not from ROOT_PATH, so
    // both folders have to be checked.
    AssetbundleLoader::Download_Path() = outside;
    Downloaded("appres/hybrid/system.dll.bytes");
    EXPECT_EQ(AssetbundleLoader::LoadRes<TextAsset>("appres/hybrid/System.dll.bytes"), nullptr);
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            "Refused bundle file " + outside +
                                "/appres/x.bytes: outside the persistent and package directories",
                            "Refused bundle file " + outside +
                                "/appres/hybrid/system.dll.bytes: outside the persistent and "
                                "package directories"}));
    // Back inside, the bundle opens: nothing was cached by the refusal.
    AssetbundleLoader::ROOT_PATH() = root;
    // X is not listed as downloaded, so restoring ROOT_PATH is enough, even though Download_Path
    // still points outside.
    EXPECT_TRUE(AssetbundleLoader::LoadRes<TextAsset>("AppRes/X.bytes"));
}

TEST_F(AssetbundleLoaderTest, UnsafeNameFromOutsideIsRefused) {
    // The parent steps in the name would lead out of the bundle folder. The name is refused with
    // one error and leaves nothing in the cache.
    EXPECT_EQ(AssetbundleLoader::LoadAssetBundleDependcy("../../etc/passwd.txt"), nullptr);
    EXPECT_EQ(ErrorCount(), 1u);
    EXPECT_EQ(AssetbundleLoader::CachedBundleCount(), 0u);
}

}  // namespace
}  // namespace bundle_shell_test
