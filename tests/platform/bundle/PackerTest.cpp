// The packer: release layout, byte-identical repeats, minimal changes, and a
// clear refusal of every bad build description.
#include "packer/Packer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>

#include "packer/SourceFolder.h"
#include "platform/bundle/BundleTestSupport.h"
#include "platform/engine/AssetBundle.h"
#include "platform/engine/BundleSource.h"
#include "platform/script/ModuleImage.h"

namespace {

namespace fs = std::filesystem;
using namespace plat::engine;
using bundle_test::MakeKey;
using bundle_test::TempDir;

// The one key the tests pack with. The cases below show what a usable key is: 16 characters, all
// letters or digits. BadCase takes it as its default, so a row that names no key can fail only for
// its build description.
const std::string kKey = MakeKey(21);

// Describes four assets: a prefab that depends on an atlas and a code file, a second code file,
// and the atlas. The prefab names its dependencies before they are added, so the chain needs no
// particular order. Names keep mixed case on purpose, since the packed files must come out in
// lower case. The tests call Write() on the result before they pack the folder.
packer::SourceFolder DemoSource(const fs::path& dir, const std::string& build = "Android") {
    packer::SourceFolder src(dir, build, "1.0.3");
    src.AddPrefab("AppRes/Entry/Entry.prefab", bundle_test::SampleTemplate(),
                  {"AppRes/Atlas/Main.spriteatlas", "appres/hybrid/Assembly-CSharp.dll.bytes"})
        .AddText("appres/hybrid/Assembly-CSharp.dll.bytes", "hot code")
        .AddText("appres/hybrid/System.dll.bytes", "aot metadata")
        .AddAtlas("AppRes/Atlas/Main.spriteatlas", {"icon"});
    return src;
}

// Sets the key directly and leaves the other options alone, so where the package goes, and whether
// there is one, follows from the build that the source describes.
packer::PackResult PackInto(const fs::path& source, const fs::path& out) {
    packer::PackOptions o;
    o.sourceDir = source;
    o.outDir = out;
    o.key = kKey;
    return packer::Pack(o);
}

// Every file below `root`, relative path -> bytes.
std::map<std::string, Bytes> Tree(const fs::path& root) {
    // The map sorts by path, so two trees compare equal whatever order the iterator visits them
    // in. Folders are skipped, so an empty folder does not make a difference.
    std::map<std::string, Bytes> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = bundle_test::ReadBytes(e.path());
    return out;
}

// Keyed by path, so that packs are compared file by file and not by position. The manifest is
// among the files and gets an entry too.
std::map<std::string, std::string> Md5s(const packer::PackResult& r) {
    std::map<std::string, std::string> out;
    for (auto& f : r.files) out[f.path] = f.md5;
    return out;
}

TEST(Packer, PackagedReleaseHasListBundlesAndStoredPackage) {
    TempDir tmp;
    DemoSource(tmp / "src").Write();
    auto r = PackInto(tmp / "src", tmp / "out");

    EXPECT_EQ(r.build, "Android");
    EXPECT_EQ(r.listFile, tmp / "out/content/Version.txt");
    std::string expected = "version,1.0.3\n";
    std::vector<std::string> paths;
    for (auto& f : r.files) {
        paths.push_back(f.path);
        expected += f.path + "," + f.md5 + "\n";
        EXPECT_EQ(f.md5.size(), 32u);
        EXPECT_EQ(f.size, fs::file_size(r.contentDir / f.path));
    }
    // Manifest first, then the bundle files by name, each its name in lower case.
    EXPECT_EQ(paths,
              (std::vector<std::string>{
                  "Android", "appres/atlas/main.spriteatlas", "appres/entry/entry.prefab",
                  "appres/hybrid/assembly-csharp.dll.bytes", "appres/hybrid/system.dll.bytes"}));
    EXPECT_EQ(r.listText, expected);
    std::ifstream list(r.listFile, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(list), {}), expected);
    // Beside the list, each listed file's size in list order.
    std::string sizes = "version,1.0.3\n";
    for (auto& f : r.files) sizes += f.path + "," + std::to_string(fs::file_size(r.contentDir / f.path)) + "\n";
    EXPECT_EQ(r.sizesFile, tmp / "out/content/Version.txt.sizes");
    std::ifstream sizesIn(r.sizesFile, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(sizesIn), {}), sizes);

    ASSERT_TRUE(r.package);
    EXPECT_EQ(*r.package, tmp / "out/app.apk");
    const Bytes zip = bundle_test::ReadBytes(*r.package);
    for (auto& f : r.files) {
        Bytes file = bundle_test::ReadBytes(r.contentDir / f.path);
        // Stored, not compressed: the bundle's bytes lie in the package as they are.
        EXPECT_NE(std::search(zip.begin(), zip.end(), file.begin(), file.end()), zip.end())
            << f.path;
        EXPECT_EQ(
            ReadBundleSourceBytes(bundle_test::JarUrl(*r.package, "assets/Android/" + f.path)),
            file);
    }
    EXPECT_EQ(
        ReadBundleSourceBytes(bundle_test::JarUrl(*r.package, "assets/VersionFile/Version.txt")),
        bundle_test::AsBytes(expected));
}

TEST(Packer, SameInputGivesByteIdenticalReleases) {
    TempDir tmp;
    DemoSource(tmp / "src").Write();
    auto a = PackInto(tmp / "src", tmp / "a");
    // Another folder, other file times: still the same bytes.
    DemoSource(tmp / "src2").Write();
    auto b = PackInto(tmp / "src2", tmp / "b");
    // The trees include app.apk, so the package must repeat byte for byte as well, not just the
    // bundles.
    EXPECT_EQ(Tree(tmp / "a"), Tree(tmp / "b"));
    EXPECT_EQ(Md5s(a), Md5s(b));

    // Old file times on the inputs of the package do not reach it.
    for (auto& e : fs::recursive_directory_iterator(tmp / "b/content"))
        if (e.is_regular_file())
            fs::last_write_time(e.path(),
                                fs::file_time_type::clock::now() - std::chrono::hours(24 * 3000));
    // Without this the package from the earlier run would still be there, and the comparison could
    // pass without a new one being built from the aged files.
    fs::remove(tmp / "b/app.apk");
    PackInto(tmp / "src2", tmp / "b");
    EXPECT_EQ(Tree(tmp / "a"), Tree(tmp / "b"));

    // Taken before the repeat so that an unchanged file can be shown to stay untouched. The
    // written flag is checked for each listed file, and the file time confirms it on disk for one
    // of them.
    auto before = fs::last_write_time(tmp / "a/content/appres/entry/entry.prefab");
    auto again = PackInto(tmp / "src", tmp / "a");
    for (auto& f : again.files) EXPECT_FALSE(f.written) << f.path;
    EXPECT_EQ(fs::last_write_time(tmp / "a/content/appres/entry/entry.prefab"), before);
    EXPECT_EQ(Tree(tmp / "a"), Tree(tmp / "b"));
}

TEST(Packer, OneChangedAssetChangesOnlyItsBundleAndItsLine) {
    TempDir tmp;
    auto src = DemoSource(tmp / "src");
    src.Write();
    auto first = Md5s(PackInto(tmp / "src", tmp / "out"));

    // The same asset name with new text, as if the source file had been edited. Write() must run
    // again, because the packer reads the folder and not this object.
    src.AddText("appres/hybrid/System.dll.bytes", "aot metadata, new").Write();
    auto second = Md5s(PackInto(tmp / "src", tmp / "out"));
    // Walks the earlier result and looks each path up in the later one. A path that vanished
    // yields an empty string there, which fails the equality check for files that should not have
    // changed.
    for (auto& [path, md5] : first) {
        if (path == "appres/hybrid/system.dll.bytes")
            EXPECT_NE(second[path], md5);
        else
            EXPECT_EQ(second[path], md5) << path;  // the manifest too: no dependency changed
    }

    // Drops the code file from the prefab's dependencies. Dependencies are recorded in the
    // manifest and not in the prefab's bundle, so the manifest is the one file whose MD5 may move.
    src.SetDependencies("AppRes/Entry/Entry.prefab", {"AppRes/Atlas/Main.spriteatlas"}).Write();
    auto third = Md5s(PackInto(tmp / "src", tmp / "out"));
    for (auto& [path, md5] : second) {
        if (path == "Android")
            EXPECT_NE(third[path], md5);
        else
            EXPECT_EQ(third[path], md5) << path;
    }
}

// A build named Level gets a list named after it, Level.txt, where the Android build gets
// Version.txt, and no package is made.
TEST(Packer, OnDemandBuildWritesLevelManifestAndListOnly) {
    TempDir tmp;
    packer::SourceFolder src(tmp / "src", "Level", "2.0.1");
    src.AddPrefab("Levels/L1/Boss.prefab", bundle_test::Obj("Boss"), {"Levels/L1/boss.bytes"})
        .AddText("Levels/L1/boss.bytes", "stats")
        .Write();
    auto r = PackInto(tmp / "src", tmp / "out");
    EXPECT_EQ(r.listFile, tmp / "out/content/Level.txt");
    EXPECT_FALSE(r.package);
    EXPECT_FALSE(fs::exists(tmp / "out/app.apk"));
    // The manifest's line must come directly after the version line. The rest of the text is left
    // open here.
    EXPECT_TRUE(r.listText.starts_with("version,2.0.1\nLevel,"));
    // The key is set on the class and not on one bundle, and it has to be in place before
    // LoadFromFile opens the packed manifest.
    AssetBundle::SetDecryptKey(kKey);
    auto manifest = AssetBundle::LoadFromFile((r.contentDir / "Level").string());
    ASSERT_TRUE(manifest);
    auto m = manifest->LoadAsset<AssetBundleManifest>("AssetBundleManifest");
    ASSERT_TRUE(m);
    // The manifest keeps asset names in the case of the build description, although the bundle
    // files themselves are named in lower case.
    EXPECT_EQ(m->GetDirectDependencies("Levels/L1/Boss.prefab"),
              std::vector<std::string>{"Levels/L1/boss.bytes"});

    // Asking for a package by path in a build that has none is an error, not an option to ignore.
    // A fresh output folder keeps this run apart from the first.
    packer::PackOptions o;
    o.sourceDir = tmp / "src";
    o.outDir = tmp / "out2";
    o.key = kKey;
    o.packagePath = tmp / "x.apk";
    EXPECT_THROW(packer::Pack(o), packer::PackError);
}

TEST(Packer, KeyComesFromOneSourceNeverALiteral) {
    TempDir tmp;
    std::ofstream(tmp / "settings.json") << R"({"shell": {"BundleKey": ")" << kKey << R"("}})";
    // The newline at the end must not count as part of the key, or the 16 characters would become
    // 17.
    std::ofstream(tmp / "key.txt") << kKey << "\n";
    // The settings path is relative to the source folder: from src, one step up leads to the
    // settings.json written above.
    DemoSource(tmp / "src").KeyFromSettings("../settings.json").Write();
    packer::PackOptions o;
    o.sourceDir = tmp / "src";
    o.outDir = tmp / "viaDescription";
    // No key option is set here, so the key can come only from the settings file that the build
    // description names.
    auto viaDescription = packer::Pack(o);
    o.outDir = tmp / "viaKeyFile";
    o.keyFile = tmp / "key.txt";
    auto viaKeyFile = packer::Pack(o);
    o.outDir = tmp / "viaSettings";
    // One options object serves all three runs, so the key file is cleared before the settings
    // file is set. Otherwise two options would name a key at once.
    o.keyFile.reset();
    o.settingsFile = tmp / "settings.json";
    auto viaSettings = packer::Pack(o);
    EXPECT_EQ(Md5s(viaDescription), Md5s(viaKeyFile));
    EXPECT_EQ(Md5s(viaDescription), Md5s(viaSettings));
    // The fourth way in, with the key handed over directly, must give the same files as the other
    // three.
    EXPECT_EQ(Md5s(viaDescription), Md5s(PackInto(tmp / "src", tmp / "viaKey")));
}

// A module image as a source file's text.
std::string ImageText(plat::script::ModuleKind kind, const std::string& version,
                      const std::string& name = "Assembly-CSharp.dll") {
    plat::script::ModuleImage img;
    img.name = name;
    img.kind = kind;
    img.version = version;
    img.code = "return {}";
    auto bytes = img.Encode();
    return std::string(bytes.begin(), bytes.end());
}

// One refused build: what to write into the source folder, which key to use and which words the
// error must contain.
struct BadCase {
    std::string what;
    std::string buildJson;                                   // build.json text
    std::vector<std::pair<std::string, std::string>> files;  // extra source files
    std::string message;                                     // a fragment of the error
    // An empty optional means that no key is given at all, which is a different error from a key
    // of the wrong length or with wrong characters.
    std::optional<std::string> key = kKey;
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.what;
}

class PackerRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(PackerRefuses, WithAClearMessageAndWritesNothing) {
    const BadCase& c = GetParam();
    TempDir tmp;
    // Made up front, because build.json needs the folder even when a case lists no other files.
    fs::create_directories(tmp / "src");
    std::ofstream(tmp / "src/build.json") << c.buildJson;
    for (auto& [name, text] : c.files) {
        fs::create_directories((tmp / "src" / name).parent_path());
        std::ofstream(tmp / "src" / name) << text;
    }
    packer::PackOptions o;
    o.sourceDir = tmp / "src";
    o.outDir = tmp / "out";
    o.key = c.key;
    try {
        packer::Pack(o);
        // Reached only when Pack returns. It records the failure without leaving the test, so the
        // check on the output folder still runs.
        ADD_FAILURE() << "packed";
    } catch (const packer::PackError& e) {
        // A fragment is enough, so the wording around it may change. The full message is printed
        // on a mismatch.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    // The output folder must not even exist, which means that all these checks have to come before
    // the first write.
    EXPECT_FALSE(fs::exists(tmp / "out"));
}

// `assets` is the inside of the JSON list, without brackets. `extra` is placed between two
// entries, so it must be empty or end in a comma, as the literal key case does.
std::string Build(const std::string& assets, const std::string& extra = "") {
    return R"({"version": "1.0.0", "build": "Android",)" + extra + R"( "assets": [)" + assets +
           "]}";
}
// Both sources exist, so a case using them fails for the fault it describes and not for a missing
// file.
const std::vector<std::pair<std::string, std::string>> kAB = {{"a.bytes", "a"}, {"b.bytes", "b"}};

std::vector<BadCase> BadCases() {
    std::vector<BadCase> c = {
        {"missing dependency",
         Build(R"({"source": "a.bytes", "dependencies": ["B.bytes"]}, {"source": "b.bytes"})"), kAB,
         "depends on \"B.bytes\", which is not in the build (did you mean \"b.bytes\"?)"},
        {"cycle", Build(R"({"source": "a.bytes", "dependencies": ["b.bytes"]},
                  {"source": "b.bytes", "dependencies": ["a.bytes"]})"),
         kAB, "dependency cycle: a.bytes -> b.bytes -> a.bytes"},
        {"self dependency", Build(R"({"source": "a.bytes", "dependencies": ["a.bytes"]})"), kAB,
         "dependency cycle: a.bytes -> a.bytes"},
        {"repeated dependency",
         Build(
             R"({"source": "a.bytes", "dependencies": ["b.bytes", "b.bytes"]}, {"source": "b.bytes"})"),
         kAB, "twice"},
        {"case collision",
         Build(R"({"source": "a.bytes"}, {"source": "b.bytes", "path": "A.bytes"})"), kAB,
         "would share the bundle file \"a.bytes\""},
        {"file and folder",
         Build(
             R"({"source": "a.bytes", "path": "x.y"}, {"source": "b.bytes", "path": "x.y/z.bytes"})"),
         kAB, "needs it to be a folder"},
        {"reserved manifest name", Build(R"({"source": "a.bytes", "path": "android/a.bytes"})"),
         kAB, "reserved for the manifest"},
        {"reserved list name", Build(R"({"source": "a.bytes", "path": "Version.txt"})"), kAB,
         "reserved for the version lists"},
        {"source missing", Build(R"({"source": "gone.bytes"})"), {}, "cannot read source"},
        {"source outside", Build(R"({"source": "../a.bytes"})"), {}, "inside the source folder"},
        {"bad prefab",
         Build(R"({"source": "P.prefab.json"})"),
         {{"P.prefab.json", "{\"components\": 3}"}},
         "P.prefab.json: \"components\" must be a list"},
        {"prefab field value",
         Build(R"({"source": "P.prefab.json"})"),
         {{"P.prefab.json", R"({"components": [{"type": "T", "fields": {"x": [1]}}]})"}},
         "field \"x\""},
        {"prefab not json",
         Build(R"({"source": "P.prefab.json"})"),
         {{"P.prefab.json", "{"}},
         "not valid JSON"},
        {"unknown entry", Build(R"({"source": "a.bytes", "dependecies": []})"), kAB,
         "unknown entry \"dependecies\""},
        {"unknown type", Build(R"({"source": "a.bytes", "type": "sound"})"), kAB,
         "type must be one of"},
        {"bad build", R"({"version": "1.0", "build": "iOS", "assets": []})", {}, "build must be"},
        {"bad version",
         R"({"version": "1.0,2", "build": "Android", "assets": []})",
         {},
         "dotted numbers"},
        {"literal key", Build(R"({"source": "a.bytes"})", R"( "key": "Kv7dQ2mZp4Lx9Rt1",)"), kAB,
         "never the key itself"},
        {"not json", "{", {}, "not valid JSON"},
        {"short key", Build(R"({"source": "a.bytes"})"), kAB, "must be 16 characters, it has 5",
         "short"},
        {"key with symbols", Build(R"({"source": "a.bytes"})"), kAB, "letters and digits",
         "0123456789abcde!"},
        {"no key", Build(R"({"source": "a.bytes"})"), kAB, "no bundle key", std::nullopt},
        {"hot module image of another version",
         Build(R"({"source": "appres/hybrid/Assembly-CSharp.dll.bytes"})"),
         {{"appres/hybrid/Assembly-CSharp.dll.bytes",
           ImageText(plat::script::ModuleKind::HotUpdate, "0.9.9")}},
         "appres/hybrid/Assembly-CSharp.dll.bytes: error: the module image Assembly-CSharp.dll is "
         "version 0.9.9, the build is 1.0.0"},
        {"damaged module image", Build(R"({"source": "appres/hybrid/Game.dll.bytes"})"),
         {{"appres/hybrid/Game.dll.bytes", "KVMI\x01\x00 cut short"}},
         "not a valid module image"},
        {"module source that does not compile", Build(R"({"source": "hot/Game.lua"})"),
         {{"hot/Game.lua", "-- the game\nlocal x = = 1\n"}},
         "hot/Game.lua:2: error: unexpected symbol"},
        {"module source with a name no module can have",
         Build(R"({"source": "hot/Game.lua", "path": "appres/hybrid/G~me.bytes"})"),
         {{"hot/Game.lua", "return 1"}},
         "invalid module name"},
    };
    for (const char* name : {"", "/abs.bytes", "a//b.bytes", "a/../b.bytes", "./a.bytes", "noext",
                             "dir.x/noext", "a/.bytes", "trailing.", "with space.bytes",
                             "x,y.bytes", "q?.bytes", "back\\\\slash.bytes", "dir/"}) {
        c.push_back({std::string("bundle name ") + name,
                     Build(R"({"source": "a.bytes", "path": ")" + std::string(name) + R"("})"), kAB,
                     "cannot be a bundle name"});
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Cases, PackerRefuses, ::testing::ValuesIn(BadCases()),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name and wants each name unique. Other characters turn into
                             // underscores, and the index keeps names apart that become equal that
                             // way: the first row is "0_missing_dependency".
                             std::string name = std::to_string(info.index) + "_";
                             for (char c : info.param.what)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

TEST(Packer, ModulesAreBuiltFromTheirLuaSourceAtTheBuildsVersion) {
    TempDir tmp;
    fs::create_directories(tmp / "src/hot");
    fs::create_directories(tmp / "src/appres/hybrid");
    const std::string code = "Shell.Component('GameMain', {})\n";
    std::ofstream(tmp / "src/hot/Assembly-CSharp.lua") << code;
    // Prebuilt images: a library keeps the app's own version; a hot-update one of this build.
    std::ofstream(tmp / "src/appres/hybrid/System.dll.bytes")
        << ImageText(plat::script::ModuleKind::Library, "4.0.0", "System.dll");
    std::ofstream(tmp / "src/appres/hybrid/Extra.dll.bytes")
        << ImageText(plat::script::ModuleKind::HotUpdate, "1.0.7", "Extra.dll");
    std::ofstream(tmp / "src/build.json") << R"({"version": "1.0.7", "build": "Android", "assets": [
        {"source": "hot/Assembly-CSharp.lua"},
        {"source": "appres/hybrid/System.dll.bytes"},
        {"source": "appres/hybrid/Extra.dll.bytes"}]})";
    auto r = PackInto(tmp / "src", tmp / "out");
    AssetBundle::SetDecryptKey(kKey);
    auto bundle = AssetBundle::LoadFromFile((r.contentDir / "appres/hybrid/assembly-csharp.dll.bytes").string());
    ASSERT_TRUE(bundle);
    auto text = bundle->LoadAsset<TextAsset>("Assembly-CSharp.dll");
    ASSERT_TRUE(text);
    auto decoded = plat::script::ModuleImage::Decode(text->bytes());
    ASSERT_TRUE(decoded.image) << decoded.error;
    EXPECT_EQ(decoded.image->name, "Assembly-CSharp.dll");
    EXPECT_EQ(decoded.image->kind, plat::script::ModuleKind::HotUpdate);
    EXPECT_EQ(decoded.image->version, "1.0.7");
    EXPECT_EQ(decoded.image->code, code);
}

// The counterpart of the refused names: mixed case, several dots, one-letter parts and the signs _
// - + @ ~ are all accepted.
TEST(Packer, BundleNamesThatWork) {
    for (const char* ok :
         {"AppRes/Entry/Entry.prefab", "appres/hybrid/System.dll.bytes", "a.b", "x/y_z-1+@~.txt"})
        EXPECT_EQ(packer::BundleNameProblem(ok), std::nullopt) << ok;
}

// Gives the exit code, or -1 if the command did not end by exiting, for instance on a signal; a
// real exit code is 0 to 255, so the two cannot be confused. The shell splits the command, so
// paths in it must not contain spaces.
int RunCommand(const std::string& command) {
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Packer, CommandLinePacksAndReportsErrors) {
    TempDir tmp;
    DemoSource(tmp / "src").Write();
    std::ofstream(tmp / "key.txt") << kKey;
    const std::string exe = std::string(SHELL_BINARY_DIR) + "/tools/packer/shell_packer";
    EXPECT_EQ(RunCommand(exe + " --help"), 0);
    EXPECT_EQ(RunCommand(exe + " pack --source " + (tmp / "src").string() + " --out " +
                         (tmp / "cli").string() + " --key-file " + (tmp / "key.txt").string()),
              0);
    // The lambda packs the same source through the library before Tree reads the folder, so the
    // tool and the library are held to identical bytes, package included.
    EXPECT_EQ(Tree(tmp / "cli"), Tree([&] {
                  PackInto(tmp / "src", tmp / "lib");
                  return tmp / "lib";
              }()));
    EXPECT_EQ(RunCommand(exe + " inspect " + (tmp / "cli/content/Android").string() +
                         " --key-file " + (tmp / "key.txt").string()),
              0);
    // "short" has 5 characters instead of 16. A refused build must end with exit code 2, not
    // merely with some failure.
    EXPECT_EQ(RunCommand(exe + " pack --source " + (tmp / "src").string() + " --out " +
                         (tmp / "x").string() + " --key short"),
              2);
    EXPECT_NE(RunCommand(exe + " pack --source x --out y --key a --key-file b"), 0);
    // The key has a valid form but is not the one the file was packed with, so inspect must fail
    // instead of showing unreadable content.
    EXPECT_NE(RunCommand(exe + " inspect " + (tmp / "cli/content/Android").string() + " --key " +
                         MakeKey(5)),
              0);
}

}  // namespace

namespace {

// The on-demand build packed against the update's list: a path both would name is
// refused before anything is written; a list in another letter case clashes too, and
// what is no version list is refused as such.
TEST(Packer, AnOnDemandBuildThatNamesAFileOfTheUpdateIsRefusedAgainstItsList) {
    TempDir tmp;
    DemoSource(tmp / "app").Write();
    const auto update = PackInto(tmp / "app", tmp / "release");
    std::ofstream(tmp / "other-case.txt") << "version,1.0.0\nLEVELS/BOSS.BYTES," << std::string(32, 'a') << "\n";
    std::ofstream(tmp / "no-version.txt") << "levels/x.bytes," << std::string(32, 'a') << "\n";
    const std::string d(32, 'a');
    struct Case {
        const char* what;
        std::string asset;           // the on-demand build's second asset
        fs::path list;               // the update's list given
        std::string build = "Level";
        std::string message;         // empty: packs
    } cases[] = {
        {"apart", "Levels/extra.bytes", update.listFile, "Level", ""},
        {"a bundle of the update", "appres/hybrid/System.dll.bytes", update.listFile, "Level",
         "names \"appres/hybrid/System.dll.bytes\" (appres/hybrid/system.dll.bytes) too: a file "
         "belongs to one build"},
        {"another letter case", "Levels/extra.bytes", tmp / "other-case.txt", "Level",
         "\"Levels/Boss.bytes\" (levels/boss.bytes, listed there as LEVELS/BOSS.BYTES) too"},
        {"no version list", "Levels/extra.bytes", tmp / "app/build.json", "Level",
         "build.json:1: error: not a version list: a line without a comma"},
        {"no version line", "Levels/extra.bytes", tmp / "no-version.txt", "Level",
         "not a version list: it has no version line"},
        {"missing list", "Levels/extra.bytes", tmp / "missing.txt", "Level",
         "cannot read the update's version list"},
        {"a packaged build", "Levels/extra.bytes", update.listFile, "Android",
         "--update-list is for the on-demand build"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path src = tmp / ("level" + std::to_string(n)), out = tmp / ("out" + std::to_string(n));
        ++n;
        packer::SourceFolder level(src, c.build, "1.0.3");
        level.AddText("Levels/Boss.bytes", "boss").AddText(c.asset, "on demand").Write();
        packer::PackOptions o;
        o.sourceDir = src;
        o.outDir = out;
        o.key = kKey;
        o.updateList = c.list;
        if (c.message.empty()) {
            EXPECT_NO_THROW(packer::Pack(o));
            continue;
        }
        try {
            packer::Pack(o);
            ADD_FAILURE() << "packed";
        } catch (const packer::PackError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(out));
    }
    // The command line: the option, and the refusal's exit status.
    const std::string exe = std::string(SHELL_BINARY_DIR) + "/tools/packer/shell_packer";
    const std::string pack = exe + " pack --key " + kKey + " --update-list " +
                             update.listFile.string() + " --source ";
    EXPECT_EQ(RunCommand(pack + (tmp / "level0").string() + " --out " + (tmp / "cli0").string()), 0);
    EXPECT_EQ(RunCommand(pack + (tmp / "level1").string() + " --out " + (tmp / "cli1").string()), 2);
    EXPECT_FALSE(fs::exists(tmp / "cli1"));
}

}  // namespace
