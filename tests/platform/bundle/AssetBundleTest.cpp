// Opening real bundles, built by the packer, from a plain folder and from a
// real zip package, and failing cleanly on every kind of bad file.
#include "platform/engine/AssetBundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>

#include "packer/PackageWriter.h"
#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/bundle/BundleTestSupport.h"
#include "platform/engine/BundleSource.h"
#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/testing/ZipSurgery.h"

namespace {

using namespace plat::engine;
using bundle_test::JarUrl;
using bundle_test::MakeKey;
using bundle_test::TempDir;

// Packs a small release into a temporary folder for each test, as loose bundle files and again
// inside a zip package. The decrypt key and the cache of open packages are shared by the whole
// process, so SetUp sets the first and TearDown empties the second.
class AssetBundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        packer::SourceFolder src(tmp / "src", "Android", "1.0.3");
        // These names keep their letter case inside the bundles, while the packed files lie under
        // lower-cased paths: Entry.prefab is found as appres/entry/entry.prefab.
        src.AddPrefab("AppRes/Entry/Entry.prefab", bundle_test::SampleTemplate(),
                      {"AppRes/Atlas/Main.spriteatlas", "appres/hybrid/System.dll.bytes"})
            .AddText("appres/hybrid/System.dll.bytes", std::string("\0MZ module\xff", 11))
            .AddAtlas("AppRes/Atlas/Main.spriteatlas", {"icon", "frame"})
            .AddModel("AppRes/Hero/Hero.fbx", "HeroMesh", bundle_test::Obj("Hero"))
            .AddScene("AppRes/Scenes/Battle.unity", "Battle",
                      {bundle_test::Obj("Ground"), bundle_test::Obj("Sky", false)})
            .Write();
        packer::PackOptions o;
        o.sourceDir = tmp / "src";
        o.outDir = tmp / "out";
        o.key = key;
        release = packer::Pack(o);
        // Must be the key given to Pack above, or the bundles would not open.
        AssetBundle::SetDecryptKey(key);
    }
    // Runs before the members are destroyed, so cached packages are closed before tmp goes away.
    void TearDown() override { ClosePackageFiles(); }

    std::string InFolder(const std::string& file) const {
        return (release.contentDir / file).string();
    }
    // The package holds the same relative paths as the folder, under assets/Android/, so one file
    // name works with both helpers.
    std::string InPackage(const std::string& file) const {
        return JarUrl(*release.package, "assets/Android/" + file);
    }
    // Opens and expects nullptr with exactly one error line naming the path.
    void ExpectOpenFails(const std::string& path, const std::string& reason) {
        ScopedLogCapture log;
        EXPECT_EQ(AssetBundle::LoadFromFile(path), nullptr) << path;
        auto entries = log->Entries();
        // ASSERT leaves this helper early and so guards entries[0] below; the calling test goes
        // on.
        ASSERT_EQ(entries.size(), 1u) << path;
        EXPECT_EQ(entries[0].level, LogLevel::Error);
        EXPECT_NE(entries[0].message.find(path), std::string::npos) << entries[0].message;
        EXPECT_NE(entries[0].message.find(reason), std::string::npos) << entries[0].message;
    }

    TempDir tmp;
    std::string key = MakeKey(11);
    packer::PackResult release;
};

TEST_F(AssetBundleTest, OpensFromFolderAndFromPackageAlike) {
    // The list covers a plain path, a jar URL and a file URL; what is loaded must not depend on
    // which one is used.
    for (const std::string& path :
         {InFolder("appres/entry/entry.prefab"), InPackage("appres/entry/entry.prefab"),
          "file://" + InFolder("appres/entry/entry.prefab")}) {
        SCOPED_TRACE(path);
        ScopedLogCapture log;
        auto bundle = AssetBundle::LoadFromFile(path);
        ASSERT_TRUE(bundle);
        EXPECT_TRUE(log->Entries().empty());
        EXPECT_TRUE(bundle->IsLoaded());
        // The name comes from inside the bundle, with its letter case, and not from the
        // lower-cased path.
        EXPECT_EQ(bundle->name(), "AppRes/Entry/Entry.prefab");
        EXPECT_EQ(bundle->GetAllAssetNames(), std::vector<std::string>{"Entry"});
        auto entry = bundle->LoadAsset<ObjectTemplateAsset>("Entry");
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->root(), bundle_test::SampleTemplate());
        EXPECT_EQ(bundle->LoadAsset("entry"), entry);  // letter case aside, the same object
        // A wrong type and an unknown name both give nullptr, without an exception.
        EXPECT_EQ(bundle->LoadAsset<TextAsset>("Entry"), nullptr);
        EXPECT_EQ(bundle->LoadAsset("Missing"), nullptr);
    }
    auto module = AssetBundle::LoadFromFile(InPackage("appres/hybrid/system.dll.bytes"));
    ASSERT_TRUE(module);
    // Just the last extension is dropped for the asset name: System.dll.bytes holds System.dll.
    auto text = module->LoadAsset<TextAsset>("System.dll");
    ASSERT_TRUE(text);
    // The length 11 is spelled out because a string made from the literal alone would end at its
    // first character, a NUL. That NUL and the 0xff show that the bytes pass through unchanged.
    EXPECT_EQ(text->bytes(), bundle_test::AsBytes(std::string("\0MZ module\xff", 11)));

    auto manifest = AssetBundle::LoadFromFile(InPackage("Android"));
    ASSERT_TRUE(manifest);
    auto m = manifest->LoadAsset<AssetBundleManifest>("AssetBundleManifest");
    ASSERT_TRUE(m);
    // Dependencies are recorded bundle names with their letter case, not file paths, and the
    // comparison counts their order.
    EXPECT_EQ(m->GetDirectDependencies("AppRes/Entry/Entry.prefab"),
              (std::vector<std::string>{"AppRes/Atlas/Main.spriteatlas",
                                        "appres/hybrid/System.dll.bytes"}));

    auto atlas = AssetBundle::LoadFromFile(InFolder("appres/atlas/main.spriteatlas"));
    ASSERT_TRUE(atlas);
    ASSERT_TRUE(atlas->LoadAsset<SpriteAtlas>("Main"));
    EXPECT_TRUE(atlas->LoadAsset<SpriteAtlas>("Main")->HasSprite("frame"));

    auto hero = AssetBundle::LoadFromFile(InPackage("appres/hero/hero.fbx"));
    ASSERT_TRUE(hero);
    auto model = hero->LoadAsset<ModelAsset>("Hero");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->mesh(), "HeroMesh");
    // A model serves wherever an object template is asked for.
    EXPECT_TRUE(hero->LoadAsset<ObjectTemplateAsset>("Hero"));
}

TEST_F(AssetBundleTest, WrongKeyTruncationAndFlippedByteFailCleanly) {
    const std::string file = "appres/entry/entry.prefab";
    const Bytes good = bundle_test::ReadBytes(release.contentDir / file);
    Bytes flipped = good;
    // One flipped bit leaves the length right, so the check of the content has to catch it; the
    // copy that lost 5 bytes must be reported as truncated instead.
    flipped[good.size() / 2] ^= 0x20;
    Bytes truncated(good.begin(), good.end() - 5);
    bundle_test::WriteBytes(tmp / "bad/flipped", flipped);
    bundle_test::WriteBytes(tmp / "bad/truncated", truncated);
    packer::WritePackage(tmp / "bad.apk", {{"assets/Android/flipped", tmp / "bad/flipped"},
                                           {"assets/Android/truncated", tmp / "bad/truncated"}});

    ExpectOpenFails((tmp / "bad/flipped").string(), "wrong key or damaged");
    ExpectOpenFails(JarUrl(tmp / "bad.apk", "assets/Android/flipped"), "wrong key or damaged");
    ExpectOpenFails((tmp / "bad/truncated").string(), "truncated");
    ExpectOpenFails(JarUrl(tmp / "bad.apk", "assets/Android/truncated"), "truncated");

    // The files are intact, but with another key they fail with the same text as damaged ones,
    // since the reader cannot tell the two cases apart.
    AssetBundle::SetDecryptKey(MakeKey(12));
    ExpectOpenFails(InFolder(file), "wrong key or damaged");
    ExpectOpenFails(InPackage(file), "wrong key or damaged");
    // The right key again: the same files open.
    AssetBundle::SetDecryptKey(key);
    EXPECT_TRUE(AssetBundle::LoadFromFile(InFolder(file)));
    EXPECT_TRUE(AssetBundle::LoadFromFile(InPackage(file)));
}

// The reason text shows which stage stopped the open: the file itself, its type, the package, the
// entry within it or the bundle format.
TEST_F(AssetBundleTest, MissingFilesEntriesAndPackagesFailCleanly) {
    ExpectOpenFails(InFolder("appres/none.bytes"), "cannot open");
    ExpectOpenFails(release.contentDir.string(), "not a regular file");
    ExpectOpenFails(InPackage("appres/none.bytes"), "no entry");
    ExpectOpenFails(JarUrl(tmp / "missing.apk", "assets/Android/Android"), "cannot open package");
    // This URL names a package but no entry inside it.
    ExpectOpenFails("jar:file://" + release.package->string(), "bad package URL");
    // A file that is not a zip, named as a package.
    ExpectOpenFails(JarUrl(release.contentDir / "Version.txt", "assets/x"), "cannot open package");
    // A file that is not a bundle.
    ExpectOpenFails(release.listFile.string(), "not a bundle");
}

// A package entry's directory record is a claim: a bundle entry that declares
// more than the package holds, or a compressed entry whose size or CRC does
// not match its bytes, fails with one error line and no allocation of the
// declared size.
TEST_F(AssetBundleTest, PackageEntriesThatAreNotWhatTheyDeclareFailCleanly) {
    using plat::testing::ZipEntryLie;
    const std::string file = "appres/entry/entry.prefab";
    const Bytes good = bundle_test::ReadBytes(release.contentDir / file);
    // The packer stores bundles; a compressed copy takes libzip's decoding road.
    const auto deflatedPackage = tmp / "deflated.apk";
    {
        int err = 0;
        zip_t* z = zip_open(deflatedPackage.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        // The 0 leaves the bytes owned by good. libzip reads them when zip_close writes the
        // archive, so good must live until then.
        zip_source_t* src = zip_source_buffer(z, good.data(), good.size(), 0);
        zip_int64_t at = zip_file_add(z, "assets/Android/entry", src, 0);
        ASSERT_GE(at, 0);
        ASSERT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 9), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    // The unpatched compressed copy opens, so the failures below come from the altered directory
    // record and not from the compression.
    EXPECT_TRUE(AssetBundle::LoadFromFile(JarUrl(deflatedPackage, "assets/Android/entry")));
    ClosePackageFiles();

    struct Case {
        std::string name;
        bool deflated;
        ZipEntryLie lie;
        // A piece of the log line expected from LoadFromFile; it shows that the case failed at the
        // intended check and not at some other.
        std::string reason;
        // Stored entries are read as they lie (the bundle's tags check them),
        // so a raw read of a shorter stored entry succeeds.
        bool rawReadFails = true;
    };
    const auto huge = 0xFFFFFF00u;  // (0xFFFFFFFF would point to a zip64 record)
    const auto size = static_cast<uint32_t>(good.size());
    // A stored entry has equal sizes, so both are changed together. For a deflated entry just the
    // unpacked size or the CRC is altered, and the compressed length stays true. The stored entry
    // that declares 7 bytes less reads back as a shorter file, which the bundle reader then
    // reports as truncated.
    const std::vector<Case> cases = {
        {"stored, declares 4 GiB", false, {.size = huge, .compSize = huge}, "more than the package"},
        {"stored, declares less",
         false,
         {.size = size - 7, .compSize = size - 7},
         "truncated",
         false},
        {"deflated, declares 4 GiB", true, {.size = huge}, "declares"},
        {"deflated, declares less", true, {.size = size - 7}, "entry"},
        {"deflated, CRC lies", true, {.crc = 0x0BADC0DEu}, "CRC"},
    };
    // ru_maxrss is the peak so far and does not fall, so the difference of two readings is how far
    // the loop raised it.
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto package = tmp / "lying.apk";
        // Each case starts from an unpatched copy; otherwise the changes of earlier cases would
        // add up.
        std::filesystem::copy_file(c.deflated ? deflatedPackage : *release.package, package,
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string entry = c.deflated ? "assets/Android/entry" : "assets/Android/" + file;
        plat::testing::PatchZipEntry(package.string(), entry, c.lie);
        // The cases share one path, so the package cached from the case before must be dropped
        // first.
        ClosePackageFiles();
        ExpectOpenFails(JarUrl(package, entry), c.reason);
        if (c.rawReadFails) {
            // The raw reader reports failure by exception, where LoadFromFile logs a line and
            // returns nullptr.
            EXPECT_THROW(ReadBundleSourceBytes(JarUrl(package, entry)), BundleError);
        }
    }
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    // 256 * 1024 KiB is 256 MiB, while the largest declared size is close to 4 GiB; filling a
    // buffer of that size would break this bound.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB";
}

TEST_F(AssetBundleTest, KeyOfWrongLengthIsRefusedAndClearsTheKey) {
    {
        ScopedLogCapture log;
        // SetUp has already set a valid key; refusing this one of 8 characters must not leave the
        // old key in force.
        AssetBundle::SetDecryptKey("tooShort");
        EXPECT_TRUE(log->ContainsSubstring("must be 16 characters"));
    }
    EXPECT_FALSE(AssetBundle::HasDecryptKey());
    ExpectOpenFails(InFolder("Android"), "no 16-byte decrypt key");
    // The manifest bundle's file is "Android" as named (not lower-cased).
    AssetBundle::SetDecryptKey(key);
    EXPECT_TRUE(AssetBundle::HasDecryptKey());
    EXPECT_TRUE(AssetBundle::LoadFromFile(InFolder("Android")));
}

TEST_F(AssetBundleTest, UnloadKeepsTakenAssetsAndTellsItIsGone) {
    // The count covers the whole process, so the test compares with its starting value and not
    // with 0.
    const size_t before = AssetBundle::LoadedBundleCount();
    auto bundle = AssetBundle::LoadFromFile(InPackage("Android"));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(AssetBundle::LoadedBundleCount(), before + 1);
    // Watches the bundle without owning it, to show further down that nothing else keeps it alive.
    std::weak_ptr<AssetBundle> handle = bundle->Weak();
    auto manifest = bundle->LoadAsset<AssetBundleManifest>("AssetBundleManifest");
    ASSERT_TRUE(manifest);

    // With false the bundle closes but spares the assets already handed out; further LoadAsset
    // calls on it give nullptr.
    bundle->Unload(false);
    EXPECT_FALSE(bundle->IsLoaded());
    EXPECT_EQ(AssetBundle::LoadedBundleCount(), before);
    EXPECT_EQ(bundle->LoadAsset("AssetBundleManifest"), nullptr);
    EXPECT_FALSE(manifest->destroyed());
    EXPECT_EQ(manifest->GetDirectDependencies("AppRes/Entry/Entry.prefab").size(), 2u);
    bundle->Unload(false);  // twice is harmless
    EXPECT_EQ(AssetBundle::LoadedBundleCount(), before);

    // Gives the number of assets still alive, here including the manifest this test holds, so the
    // later call must return one less.
    const size_t alive = AssetBundle::ReleaseUnusedAssets();
    std::weak_ptr<Asset> weakManifest = manifest;
    manifest.reset();
    // Expires although the bundle object still exists: once unloaded, it holds no owning reference
    // to the asset.
    EXPECT_TRUE(weakManifest.expired());
    EXPECT_EQ(AssetBundle::ReleaseUnusedAssets(), alive - 1);
    bundle.reset();
    EXPECT_TRUE(handle.expired());

    auto other = AssetBundle::LoadFromFile(InFolder("appres/entry/entry.prefab"));
    ASSERT_TRUE(other);
    auto entry = other->LoadAsset("Entry");
    other->Unload(true);
    // With true even assets in use are destroyed. The pointer held here keeps the object itself,
    // so it can still be asked.
    EXPECT_TRUE(entry->destroyed());
    other.reset();
    EXPECT_EQ(AssetBundle::LoadedBundleCount(), before);
}

TEST_F(AssetBundleTest, SceneBundleMakesItsSceneLoadable) {
    Engine engine;
    EXPECT_FALSE(engine.HasScene("Battle"));
    // The engine was built before this open and still finds the scene, so known scenes are not a
    // copy taken when an engine starts.
    auto bundle = AssetBundle::LoadFromFile(InPackage("appres/scenes/battle.unity"));
    ASSERT_TRUE(bundle);
    ASSERT_TRUE(engine.HasScene("Battle"));
    engine.CreateObject("Old");
    engine.LoadScene("Battle");
    EXPECT_EQ(engine.activeSceneName(), "Battle");
    engine.Tick(0.01);
    std::vector<std::string> roots;
    for (auto* r : engine.Roots()) roots.push_back(r->name());
    // Old is missing from the list because loading the scene replaced the objects that were there.
    EXPECT_EQ(roots, (std::vector<std::string>{"Ground", "Sky"}));
    // Unloaded: the scene is no longer loadable; what was built from it stays.
    bundle->Unload(false);
    EXPECT_FALSE(engine.HasScene("Battle"));
    EXPECT_THROW(engine.LoadScene("Battle"), std::runtime_error);
    EXPECT_NE(engine.Find("Ground"), nullptr);
}

TEST_F(AssetBundleTest, UnloadOfAnOlderCopyLeavesTheSceneOfTheNewerOne) {
    Engine engine;
    auto older = AssetBundle::LoadFromFile(InPackage("appres/scenes/battle.unity"));
    auto newer = AssetBundle::LoadFromFile(InFolder("appres/scenes/battle.unity"));
    ASSERT_TRUE(older && newer);
    // Both copies offer the scene name Battle. Unloading the older one must not withdraw it while
    // the newer one is loaded; after the second unload no copy is left to offer it.
    older->Unload(false);
    EXPECT_TRUE(engine.HasScene("Battle"));
    newer->Unload(false);
    EXPECT_FALSE(engine.HasScene("Battle"));
}

TEST_F(AssetBundleTest, FileThatRecordsAnotherBundleNameIsRefusedBeforeItsScenesAreKnown) {
    Engine engine;
    // Swapped files: each is an authentic bundle, but not the one asked for.
    struct Case {
        std::string file, expected, recorded;
    };
    for (const Case& c : std::vector<Case>{
             {"appres/scenes/battle.unity", "appres/hero/hero.fbx", "AppRes/Scenes/Battle.unity"},
             {"appres/hero/hero.fbx", "Android", "AppRes/Hero/Hero.fbx"},
         }) {
        SCOPED_TRACE(c.file);
        ScopedLogCapture log;
        EXPECT_EQ(AssetBundle::LoadFromFile(InFolder(c.file), c.expected), nullptr);
        // Compares the whole text, so the message must give both the recorded name and the one
        // asked for, and be the single line logged.
        EXPECT_EQ(log->Messages(), std::vector<std::string>{
                                       "AssetBundle: cannot open " + InFolder(c.file) +
                                       ": it records the bundle name \"" + c.recorded +
                                       "\", not \"" + c.expected + "\""});
    }
    // The first refused file did contain Battle, so the name check has to come before its scenes
    // are registered.
    EXPECT_FALSE(engine.HasScene("Battle"));
    // The name as asked for, letter case aside, opens.
    EXPECT_TRUE(AssetBundle::LoadFromFile(InFolder("appres/hero/hero.fbx"), "APPRES/hero/hero.FBX"));
    EXPECT_TRUE(AssetBundle::LoadFromFile(InFolder("Android"), "Android"));
}

TEST_F(AssetBundleTest, RewrittenPackageIsReadAfresh) {
    // Held to the end of the test, so the old bundle is still loaded while its package is
    // rewritten and opened again.
    auto first = AssetBundle::LoadFromFile(InPackage("appres/hybrid/system.dll.bytes"));
    ASSERT_TRUE(first);
    // A new release into the same package file while the old one is cached.
    packer::SourceFolder src(tmp / "src", "Android", "1.0.4");
    // The module text is longer this time, so a size or position remembered from the old package
    // would not fit the new one.
    src.AddPrefab("AppRes/Entry/Entry.prefab", bundle_test::SampleTemplate(),
                  {"AppRes/Atlas/Main.spriteatlas", "appres/hybrid/System.dll.bytes"})
        .AddText("appres/hybrid/System.dll.bytes", "second module, longer than the first")
        .AddAtlas("AppRes/Atlas/Main.spriteatlas", {"icon", "frame"})
        .AddModel("AppRes/Hero/Hero.fbx", "HeroMesh", bundle_test::Obj("Hero"))
        .AddScene("AppRes/Scenes/Battle.unity", "Battle", {bundle_test::Obj("Ground")})
        .Write();
    packer::PackOptions o;
    o.sourceDir = tmp / "src";
    o.outDir = tmp / "out";
    o.key = key;
    packer::Pack(o);
    // There is no ClosePackageFiles call in between, so the open itself has to notice that the
    // file changed. release still describes the first pack, but its package path now leads to the
    // new file.
    auto second = AssetBundle::LoadFromFile(InPackage("appres/hybrid/system.dll.bytes"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->LoadAsset<TextAsset>("System.dll")->text(),
              "second module, longer than the first");
}

TEST_F(AssetBundleTest, PackageEntriesReadAsStoredBytes) {
    // Version list and bundles read from the package equal the release files.
    EXPECT_EQ(ReadBundleSourceBytes(JarUrl(*release.package, "assets/VersionFile/Version.txt")),
              bundle_test::AsBytes(release.listText));
    // No decryption happens here: the bytes equal the packed file and not the assets in it. f.path
    // is relative, so it fits both the folder and the package.
    for (auto& f : release.files)
        EXPECT_EQ(ReadBundleSourceBytes(InPackage(f.path)),
                  bundle_test::ReadBytes(release.contentDir / f.path))
            << f.path;
}

}  // namespace
