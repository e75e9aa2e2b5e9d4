#include <gtest/gtest.h>

#include <fstream>

#include "HotWorld.h"
#include "bundles/SimpleLoader.h"
#include "platform/script/ScriptComponent.h"

namespace {

namespace fs = std::filesystem;
using hottest::HotImage;
using hottest::LibraryImage;
using hottest::StandardModules;
using Kavri::Hot::HotDllMgr;
using Kavri::Hot::HotLoadError;
using plat::engine::ComponentRegistry;

class HotDllMgrTest : public hottest::HotWorld {};

// Follows one good launch to the end: collect, check, supplement, load, then instantiate the entry
// object from its template.
TEST_F(HotDllMgrTest, InitAotSupplementsThenLoadsAndTheEntryTemplateGetsItsComponent) {
    auto release = PackRelease("a", StandardModules());
    StartApp("a", release);
    HotDllMgr::InitAot();

    // Whole vectors are compared, so the order of the libraries is checked as well as their
    // results.
    EXPECT_EQ(Lines("LoadMetadataForAOTAssembly:"),
              (std::vector<std::string>{
                  "LoadMetadataForAOTAssembly:mscorlib.dll. mode:SuperSet ret:Success",
                  "LoadMetadataForAOTAssembly:System.dll. mode:SuperSet ret:Success",
                  "LoadMetadataForAOTAssembly:System.Core.dll. mode:SuperSet ret:Success"}));
    // By this path the main module is collected last; StartDownLoad requests it first.
    EXPECT_EQ(Lines("GetAssetData:"),
              (std::vector<std::string>{"GetAssetData:mscorlib.dll", "GetAssetData:System.dll",
                                        "GetAssetData:System.Core.dll",
                                        "GetAssetData:Assembly-CSharp.dll"}));
    EXPECT_TRUE(runtime->IsSupplemented("System.Core.dll"));
    EXPECT_TRUE(ComponentRegistry::Has("EntryBehaviour"));
    const auto* origin = HotDllMgr::OriginOf("Assembly-CSharp.dll");
    ASSERT_NE(origin, nullptr);
    // Nothing was put in the downloaded list, so the digest comes from the list that StartApp
    // filled from the release.
    EXPECT_EQ(origin->list, "package");
    EXPECT_EQ(origin->actual, ListedMd5(release, "Assembly-CSharp.dll"));
    EXPECT_TRUE(origin->problem.empty());

    // Has to follow InitAot: the template refers to EntryBehaviour by name, and that type exists
    // only once the hot module's script has registered it.
    auto* go =
        AssetBundleFramework::SimpleLoader::InstantiateGameObject("AppRes/Entry/Entry", launcher);
    ASSERT_NE(go, nullptr);
    EXPECT_NE(dynamic_cast<plat::script::ScriptComponent*>(go->GetComponent("EntryBehaviour")),
              nullptr);
    // Start has run after one tick. The label it logs was stored in the template by PackRelease
    // and replaces the script's own empty default.
    engine->Tick(0.02);
    EXPECT_EQ(Lines("entry started: "),
              std::vector<std::string>{"entry started: from the template"});
    EXPECT_FALSE(netError->activeSelf());
}

TEST_F(HotDllMgrTest, InitAotTwiceReplacesTheBytesAndLoadsAgain) {
    StartApp("a", PackRelease("a", StandardModules()));
    HotDllMgr::InitAot();
    // Kept from the first run to show that the second run collects the same content.
    auto first = HotDllMgr::GetAssetData("Assembly-CSharp.dll");
    HotDllMgr::InitAot();
    EXPECT_EQ(HotDllMgr::GetAssetData("Assembly-CSharp.dll"), first);
    auto lines = Lines("LoadMetadataForAOTAssembly:mscorlib.dll");
    ASSERT_EQ(lines.size(), 2u);
    // A repeated supplement reports its own code, and the load still goes on to the main module.
    EXPECT_EQ(lines[1],
              "LoadMetadataForAOTAssembly:mscorlib.dll. mode:SuperSet ret:AlreadySupplemented");
    EXPECT_TRUE(runtime->IsLoaded("Assembly-CSharp.dll"));
}

TEST_F(HotDllMgrTest, WithoutVersionUseNothingIsCollectedOrLoaded) {
    StartApp("a", PackRelease("a", StandardModules()));
    // With this flag off InitAot returns without an error but also without collecting anything, so
    // asking for a module's bytes afterwards throws.
    Game::GameDefine::isVersion = false;
    HotDllMgr::InitAot();
    EXPECT_THROW(HotDllMgr::GetAssetData("mscorlib.dll"), std::out_of_range);
    EXPECT_TRUE(Lines("LoadMetadataForAOTAssembly:").empty());
    EXPECT_FALSE(ComponentRegistry::Has("EntryBehaviour"));
}

TEST_F(HotDllMgrTest, AnAddedLibraryNameIsFetchedAndSupplementedAfterTheThree) {
    auto modules = StandardModules();
    // The code is passed explicitly because LibraryImage would otherwise look for a built-in
    // library of that name.
    modules["Extra.dll"] = LibraryImage("Extra.dll", "return {}");
    StartApp("a", PackRelease("a", modules));
    // The list is returned by reference, so the name must be added before InitAot walks it. Being
    // last, it gives the fourth log line, lines[3].
    HotDllMgr::AOTMetaAssemblyNames().push_back("Extra.dll");
    HotDllMgr::InitAot();
    auto lines = Lines("LoadMetadataForAOTAssembly:");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "LoadMetadataForAOTAssembly:Extra.dll. mode:SuperSet ret:NoCompiledModule");
    EXPECT_TRUE(ComponentRegistry::Has("EntryBehaviour"));  // a failure code does not stop the load
}

// The cases that must stop before any module reaches the runtime.
struct StopCase {
    // Also becomes the test name, once the generator below has replaced the characters that are
    // not allowed.
    const char* what;
    // Runs between StartApp and InitAot, so it damages an app that is already complete.
    std::function<void(hottest::HotWorld&, const packer::PackResult&)> spoil;
    const char* error;  // fragment of the error line
};

// HotWorld is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class HotDllMgrStops : public hottest::HotWorld, public ::testing::WithParamInterface<StopCase> {};

// Shows that all modules are checked before the first one is used. In the first case only
// System.dll is wrong, yet mscorlib.dll, which comes before it, is not supplemented either.
TEST_P(HotDllMgrStops, NothingIsLoadedThePanelShowsAndTheErrorNamesTheModule) {
    auto release = PackRelease("a", StandardModules());
    StartApp("a", release);
    GetParam().spoil(*this, release);
    EXPECT_THROW(HotDllMgr::InitAot(), HotLoadError);
    EXPECT_TRUE(ErrorContains(GetParam().error)) << ::testing::PrintToString(Errors());
    EXPECT_TRUE(netError->activeSelf());
    EXPECT_TRUE(Lines("LoadMetadataForAOTAssembly:").empty());
    EXPECT_FALSE(runtime->IsSupplemented("mscorlib.dll"));
    EXPECT_FALSE(runtime->IsLoaded("Assembly-CSharp.dll"));
    EXPECT_FALSE(ComponentRegistry::Has("EntryBehaviour"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HotDllMgrStops,
    ::testing::Values(
        StopCase{"package list digest differs",
                 [](hottest::HotWorld& w, const packer::PackResult&) {
                     // List keys are the lower-case bundle paths, while the error names the module
                     // in its original case: the key holds system.dll.bytes, the message says
                     // System.dll.
                     w.versionMgr->dicPackagePath.Set("appres/hybrid/system.dll.bytes",
                                                      std::string(32, '0'));
                 },
                 "HotDllMgr: module System.dll does not match its recorded digest"},
        StopCase{"package list lacks the file",
                 [](hottest::HotWorld& w, const packer::PackResult&) {
                     // The bundle itself is intact here. A file without a recorded digest is
                     // refused just like one with a wrong digest.
                     w.versionMgr->dicPackagePath.Remove("appres/hybrid/assembly-csharp.dll.bytes");
                 },
                 "the package list records no digest for appres/hybrid/assembly-csharp.dll.bytes"},
        StopCase{"no version manager",
                 [](hottest::HotWorld& w, const packer::PackResult&) { w.versionMgr.reset(); },
                 "there are no version lists"}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores, so "no version manager" becomes
        // "no_version_manager". The cast matters because isalnum is undefined for negative char
        // values.
        std::string n = info.param.what;
        for (auto& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// The module is left out before packing, so the release has neither its bundle nor a list entry.
// The message speaks of the missing text asset, not of a digest.
TEST_F(HotDllMgrTest, AMissingModuleStopsTheLoadAndIsNamed) {
    auto modules = StandardModules();
    modules.erase("System.dll");
    StartApp("a", PackRelease("a", modules));
    EXPECT_THROW(HotDllMgr::InitAot(), HotLoadError);
    EXPECT_TRUE(ErrorContains(
        "HotDllMgr: module System.dll is missing: its text asset appres/hybrid/System.dll.bytes "
        "is not in the content bundles"))
        << ::testing::PrintToString(Errors());
    EXPECT_TRUE(netError->activeSelf());
    EXPECT_FALSE(runtime->IsSupplemented("mscorlib.dll"));
}

TEST_F(HotDllMgrTest, APersistentCopyIsCheckedAgainstTheDownloadedList) {
    // The update stored a newer hot-update module in the persistent directory.
    auto release = PackRelease("a", StandardModules());
    // Packed only to obtain a second valid bundle with its own digest; the app runs on release a.
    auto newer = PackRelease("b", StandardModules(R"(Shell.Component("NewerBehaviour", {}))"));
    StartApp("a", release);
    // Serves twice: as the path below the persistent directory, which StartApp sets to data, and
    // as the key in the downloaded list.
    const std::string key = "appres/hybrid/assembly-csharp.dll.bytes";
    fs::path stored = tmp.path() / "data" / key;
    fs::create_directories(stored.parent_path());
    fs::copy_file(PackagedFile("b", "Assembly-CSharp.dll"), stored);
    // The package list still holds the digest of release a. The load succeeds only if the stored
    // copy is measured against the downloaded list instead.
    versionMgr->dicDownLoadLocalPath.Set(key, ListedMd5(newer, "Assembly-CSharp.dll"));
    HotDllMgr::InitAot();
    EXPECT_EQ(HotDllMgr::OriginOf("Assembly-CSharp.dll")->list, "downloaded");
    EXPECT_TRUE(ComponentRegistry::Has("NewerBehaviour"));
    EXPECT_FALSE(netError->activeSelf());
}

TEST_F(HotDllMgrTest, APersistentCopyThatIsNotTheListedOneIsRefused) {
    // Someone replaced the stored copy with another valid bundle after the update; the
    // list records the packaged module, so the package's copy (the same file) serves.
    auto release = PackRelease("a", StandardModules());
    auto other = PackRelease("b", StandardModules(R"(Shell.Component("Intruder", {}))"));
    StartApp("a", release);
    const std::string key = "appres/hybrid/assembly-csharp.dll.bytes";
    fs::path stored = tmp.path() / "data" / key;
    fs::create_directories(stored.parent_path());
    fs::copy_file(PackagedFile("b", "Assembly-CSharp.dll"), stored);
    versionMgr->dicDownLoadLocalPath.Set(key, ListedMd5(release, "Assembly-CSharp.dll"));
    HotDllMgr::InitAot();
    EXPECT_TRUE(ErrorContains(
        "module Assembly-CSharp.dll does not match its recorded digest: " + stored.string() +
        " has MD5 " + ListedMd5(other, "Assembly-CSharp.dll") + ", the downloaded list records " +
        ListedMd5(release, "Assembly-CSharp.dll")))
        << ::testing::PrintToString(Errors());
    EXPECT_FALSE(ComponentRegistry::Has("Intruder"));
    EXPECT_TRUE(ComponentRegistry::Has("EntryBehaviour"));
    EXPECT_EQ(HotDllMgr::OriginOf("Assembly-CSharp.dll")->list, "package");
    EXPECT_FALSE(netError->activeSelf());
    EXPECT_FALSE(versionMgr->CheckFileIsInVersionFile(key));
    EXPECT_FALSE(fs::exists(stored));
    EXPECT_TRUE(ErrorContains("the package's copy of the same file serves"));
}

// The downloaded list records a newer module than the package's. A stored copy of it
// that does not open, or that is another module, is never replaced by the package's
// older module: nothing is loaded until it is fetched again.
TEST_F(HotDllMgrTest, ADamagedCopyOfANewerModuleNeverGivesWayToThePackagesModule) {
    auto release = PackRelease("a", StandardModules(R"(Shell.Component("OlderBehaviour", {}))"));
    auto newer = PackRelease("b", StandardModules(R"(Shell.Component("NewerBehaviour", {}))"));
    auto other = PackRelease("c", StandardModules(R"(Shell.Component("Intruder", {}))"));
    const std::string key = "appres/hybrid/assembly-csharp.dll.bytes";
    for (bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "another module" : "does not open");
        versionMgr.reset();
        engine.reset();
        Game::ShellContext::Process().ResetForTests();
        UseNewRuntime();
        StartApp("a", release);
        fs::path stored = tmp.path() / "data" / key;
        fs::create_directories(stored.parent_path());
        if (opens)
            fs::copy_file(PackagedFile("c", "Assembly-CSharp.dll"), stored,
                          fs::copy_options::overwrite_existing);
        else
            std::ofstream(stored, std::ios::trunc) << "rotten bytes";
        versionMgr->dicDownLoadLocalPath.Set(key, ListedMd5(newer, "Assembly-CSharp.dll"));
        EXPECT_THROW(HotDllMgr::InitAot(), HotLoadError);
        EXPECT_FALSE(ComponentRegistry::Has("OlderBehaviour"));
        EXPECT_FALSE(ComponentRegistry::Has("Intruder"));
        EXPECT_FALSE(runtime->IsSupplemented("mscorlib.dll"));
        EXPECT_TRUE(versionMgr->CheckFileIsInVersionFile(key));
        EXPECT_FALSE(fs::exists(stored));
        EXPECT_TRUE(ErrorContains("Downloaded copy " + key + " is damaged ("))
            << ::testing::PrintToString(Errors());
        EXPECT_TRUE(ErrorContains("it is removed and fetched again"));
    }
}

TEST_F(HotDllMgrTest, ARetryAfterARefusalLoadsTheGoodFileNotTheCopyOpenedBefore) {
    auto release = PackRelease("a", StandardModules());
    auto newer = PackRelease("b", StandardModules(R"(Shell.Component("NewerBehaviour", {}))"));
    auto other = PackRelease("c", StandardModules(R"(Shell.Component("Intruder", {}))"));
    StartApp("a", release);
    const std::string key = "appres/hybrid/assembly-csharp.dll.bytes";
    fs::path stored = tmp.path() / "data" / key;
    fs::create_directories(stored.parent_path());
    fs::copy_file(PackagedFile("c", "Assembly-CSharp.dll"), stored);
    versionMgr->dicDownLoadLocalPath.Set(key, ListedMd5(newer, "Assembly-CSharp.dll"));
    EXPECT_THROW(HotDllMgr::InitAot(), HotLoadError);
    // The listed file is put in place; the loader still caches the bundle it opened.
    fs::copy_file(PackagedFile("b", "Assembly-CSharp.dll"), stored,
                  fs::copy_options::overwrite_existing);
    HotDllMgr::InitAot();
    EXPECT_TRUE(ComponentRegistry::Has("NewerBehaviour"));
    EXPECT_FALSE(ComponentRegistry::Has("Intruder"));
}

TEST_F(HotDllMgrTest, AScriptErrorInTheHotModuleStopsTheLaunchWithModuleAndTraceback) {
    // The fault sits on the second line of the script, which is the 2 in the expected
    // "Assembly-CSharp.dll:2:".
    StartApp("a", PackRelease("a", StandardModules("local t = nil\nreturn t.field")));
    // A plain try block, because the text of the exception is examined and not just its type.
    try {
        HotDllMgr::InitAot();
        FAIL() << "no error";
    } catch (const HotLoadError& e) {
        EXPECT_NE(std::string(e.what()).find("Assembly-CSharp.dll:2: attempt to index a nil value"),
                  std::string::npos)
            << e.what();
    }
    // The traceback is looked for in the error log, the position of the fault in the exception.
    EXPECT_TRUE(ErrorContains("stack traceback:"));
    EXPECT_TRUE(netError->activeSelf());
    // The libraries were checked and supplemented before the module ran.
    EXPECT_EQ(Lines("LoadMetadataForAOTAssembly:").size(), 3u);
}

TEST_F(HotDllMgrTest, TheVersionManagersAssetStepStopsWhenTheLoadFails) {
    auto modules = StandardModules();
    modules.erase("Assembly-CSharp.dll");
    StartApp("a", PackRelease("a", modules));
    // VersionMgr reaches the loader only through this hook, so the test connects the two itself.
    // ResetStatics clears it again.
    Game::VersionMgr::InitAotHook() = [] { HotDllMgr::InitAot(); };
    bool ended = false;
    versionMgr->LoadAllAsset([&] { ended = true; });
    // Nothing here catches an exception, so the failed load must show up as a log line and a
    // callback that stays away, not as a throw out of Tick.
    for (int i = 0; i < 5; ++i) engine->Tick(0.02);
    EXPECT_FALSE(ended);
    EXPECT_TRUE(ErrorContains("HotDllMgr: module Assembly-CSharp.dll is missing"));
    EXPECT_TRUE(netError->activeSelf());
}

// Modules from the package directory by web request (StartDownLoad).
class DownLoadAssetsTest : public hottest::HotWorld {
protected:
    // Writes the raw module files below the package folder and lists their digests.
    void WriteRawModules(const std::vector<std::string>& skip = {}) {
        // Writes the encoded images as they are, not wrapped in bundles. Needs StartApp first,
        // since it fills the list of a live version manager.
        auto modules = StandardModules();
        for (const auto& [name, bytes] : modules) {
            // A skipped module gets neither a file nor a digest.
            if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
            // The main module goes to HotUpdate/Assembly-CSharp.dll.bytes, a library to a path
            // such as AOT/System.dll.bytes. Unlike the bundle paths, these keep their capitals.
            std::string rel = name == "Assembly-CSharp.dll" ? "HotUpdate/" + name + ".bytes"
                                                            : "AOT/" + name + ".bytes";
            // The folder name is fixed, so tests that use this must start the app with the tag a.
            bundle_test::WriteBytes(tmp.path() / "assets-a" / "Android" / rel, bytes);
            // The key leaves out the Android folder that the file path has.
            versionMgr->dicPackagePath.Set(rel, hottest::Md5Hex(bytes));
        }
    }
};

TEST_F(DownLoadAssetsTest, FetchesTheMainModuleFirstThenTheLibrariesAndLoads) {
    StartApp("a", PackRelease("a", StandardModules()));
    WriteRawModules();
    bool done = false;
    HotDllMgr::StartDownLoad([&] { done = true; });
    engine->TickUntil([&] { return done; }, 50);
    ASSERT_TRUE(done);
    // The package folder is read through file addresses, so the requests need no scripted
    // transport.
    std::string base = "file://" + (tmp.path() / "assets-a").string() + "/Android/";
    EXPECT_EQ(Lines("start download asset:"),
              (std::vector<std::string>{
                  "start download asset:" + base + "HotUpdate/Assembly-CSharp.dll.bytes",
                  "start download asset:" + base + "AOT/mscorlib.dll.bytes",
                  "start download asset:" + base + "AOT/System.dll.bytes",
                  "start download asset:" + base + "AOT/System.Core.dll.bytes"}));
    EXPECT_EQ(Lines("Key:"),
              (std::vector<std::string>{"Key:Assembly-CSharp.dll", "Key:mscorlib.dll",
                                        "Key:System.dll", "Key:System.Core.dll"}));
    auto sizes = Lines("dll:Android/AOT/mscorlib.dll  size:");
    ASSERT_EQ(sizes.size(), 1u);
    // The size logged is that of the encoded image. Building the image again gives the same
    // length, so no number has to be written down here.
    EXPECT_EQ(sizes[0], "dll:Android/AOT/mscorlib.dll  size:" +
                            std::to_string(LibraryImage("mscorlib.dll").size()));
    EXPECT_EQ(Lines("LoadMetadataForAOTAssembly:").size(), 3u);
    EXPECT_TRUE(ComponentRegistry::Has("EntryBehaviour"));
}

TEST_F(DownLoadAssetsTest, AFailedRequestIsLoggedAndTheLoadStopsWithoutTheCallback) {
    StartApp("a", PackRelease("a", StandardModules()));
    WriteRawModules({"System.dll"});
    bool done = false;
    HotDllMgr::StartDownLoad([&] { done = true; });
    // A fixed number of ticks, because the callback that could end the wait must not come.
    for (int i = 0; i < 30; ++i) engine->Tick(0.02);
    EXPECT_FALSE(done);
    // Three of four arrive: the failed request for System.dll does not keep System.Core.dll, which
    // follows it, from being fetched. The load is refused only afterwards.
    EXPECT_EQ(Lines("Key:").size(), 3u);
    EXPECT_TRUE(ErrorContains("HotDllMgr: module System.dll is missing: the request for"));
    EXPECT_TRUE(netError->activeSelf());
    EXPECT_FALSE(ComponentRegistry::Has("EntryBehaviour"));
}

TEST_F(DownLoadAssetsTest, NeedsARunningLaunchController) {
    StartApp("a", PackRelease("a", StandardModules()));
    // Cleared by hand, since StartApp always sets it. The call throws at once and does not wait
    // for a tick.
    Game::GameEntry::instance = nullptr;
    EXPECT_THROW(HotDllMgr::StartDownLoad({}), std::logic_error);
}

}  // namespace
