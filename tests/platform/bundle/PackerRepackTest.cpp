// Packing again into the same folder: unchanged assets are taken from the last
// pack instead of being sealed again (same bytes), dropped bundles leave the
// folder, a changed content under an unchanged version is flagged; and the
// packer's messages name the place and the system's reason.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "packer/Packer.h"
#include "packer/SourceFolder.h"
#include "platform/bundle/BundleTestSupport.h"

namespace {

namespace fs = std::filesystem;
using bundle_test::MakeKey;
using bundle_test::TempDir;
using plat::engine::Bytes;

const std::string kKey = MakeKey(33);

// Only describes the folder; nothing is on disk until the caller runs Write(). The four assets
// become five bundles, because the packer adds a manifest bundle named after the build, "Android".
// Source paths have mixed case, while the packed paths the tests look up are lower case.
packer::SourceFolder Source(const fs::path& dir) {
    packer::SourceFolder src(dir, "Android", "1.0.3");
    src.AddPrefab("AppRes/Entry/Entry.prefab", bundle_test::SampleTemplate(),
                  {"appres/hybrid/Assembly-CSharp.dll.bytes"})
        .AddText("appres/hybrid/Assembly-CSharp.dll.bytes", "hot code")
        .AddText("AppRes/Config/Game.txt", "speed=1")
        .AddText("AppRes/Event/Summer.txt", "sun");
    return src;
}

packer::PackResult PackInto(const fs::path& source, const fs::path& out,
                            const std::string& key = kKey) {
    packer::PackOptions o;
    o.sourceDir = source;
    o.outDir = out;
    o.key = key;
    // Placed inside out, so Content(out) compares the plain assets copy along with the bundles.
    o.assetsDir = out / "assets";
    return packer::Pack(o);
}

// These packs are unsigned: the warning that says so is left out.
constexpr const char* kUnsignedWarning = "the lists are not signed (no --sign-key)";
std::vector<std::string> Warnings(const packer::PackResult& r) {
    std::vector<std::string> out;
    for (const auto& w : r.warnings)
        if (w.rfind(kUnsignedWarning, 0) != 0) out.push_back(w);
    return out;
}

// Keys are relative to root, so the trees of two different output folders can be compared
// directly. Only regular files count; an empty folder left behind would not show up here.
std::map<std::string, Bytes> Content(const fs::path& root) {
    std::map<std::string, Bytes> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = bundle_test::ReadBytes(e.path());
    return out;
}

// Keyed by the packed path, so "appres/config/game.txt" and not the spelling used in the source
// folder.
std::map<std::string, bool> Resealed(const packer::PackResult& r) {
    std::map<std::string, bool> out;
    for (const auto& f : r.files) out[f.path] = f.resealed;
    return out;
}

TEST(PackerRepack, UnchangedAssetsAreNotSealedAgainAndTheOutputStaysIdentical) {
    TempDir tmp;
    auto src = Source(tmp / "src");
    src.Write();
    auto first = PackInto(tmp / "src", tmp / "out");
    for (const auto& f : first.files) EXPECT_TRUE(f.resealed) << f.path;
    auto before = Content(tmp / "out");

    auto second = PackInto(tmp / "src", tmp / "out");
    for (const auto& f : second.files) EXPECT_FALSE(f.resealed) << f.path;
    EXPECT_EQ(Content(tmp / "out"), before);
    EXPECT_TRUE(Warnings(second).empty());

    // One changed asset: only it is sealed again; the result equals a fresh pack.
    src.AddText("AppRes/Config/Game.txt", "speed=2").SetVersion("1.0.4").Write();
    auto third = PackInto(tmp / "src", tmp / "out");
    auto sealed = Resealed(third);
    EXPECT_TRUE(sealed["appres/config/game.txt"]);
    EXPECT_FALSE(sealed["appres/entry/entry.prefab"]);
    EXPECT_FALSE(sealed["Android"]);
    PackInto(tmp / "src", tmp / "fresh");
    fs::remove(tmp / "fresh" / packer::kSealCacheFile);
    auto repacked = Content(tmp / "out");
    repacked.erase(packer::kSealCacheFile);
    EXPECT_EQ(repacked, Content(tmp / "fresh"));
}

TEST(PackerRepack, ADamagedOrForeignBundleFileIsSealedAgain) {
    TempDir tmp;
    Source(tmp / "src").Write();
    auto first = PackInto(tmp / "src", tmp / "out");
    const fs::path bundle = tmp / "out/content/appres/event/summer.txt";
    Bytes good = bundle_test::ReadBytes(bundle);
    {
        // Opening for both reading and writing keeps the existing content; with out alone the file
        // would be emptied first. The inner block closes the stream, so the damage is on disk
        // before the next pack.
        std::ofstream damage(bundle, std::ios::binary | std::ios::in | std::ios::out);
        // One byte is overwritten in place, so the file keeps its size and a check of the length
        // alone would not notice.
        damage.seekp(40);
        damage.put('\x5a');
    }
    auto second = PackInto(tmp / "src", tmp / "out");
    EXPECT_TRUE(Resealed(second)["appres/event/summer.txt"]);
    // Sealing is deterministic, so the repaired file equals the one from the first pack.
    EXPECT_EQ(bundle_test::ReadBytes(bundle), good);

    // Another key: nothing of the last pack fits.
    auto third = PackInto(tmp / "src", tmp / "out", MakeKey(34));
    for (const auto& f : third.files) EXPECT_TRUE(f.resealed) << f.path;
    // The cache holds no key.
    std::ifstream cache(tmp / "out" / packer::kSealCacheFile);
    std::string text((std::istreambuf_iterator<char>(cache)), {});
    // Looks for the key just used and for the one from the earlier packs, so neither may be left
    // in the file.
    EXPECT_EQ(text.find(MakeKey(34)), std::string::npos);
    EXPECT_EQ(text.find(kKey), std::string::npos);
}

TEST(PackerRepack, DroppedBundlesAreRemovedAndAChangeUnderTheSameVersionIsFlagged) {
    TempDir tmp;
    auto src = Source(tmp / "src");
    src.Write();
    PackInto(tmp / "src", tmp / "out");
    ASSERT_TRUE(fs::exists(tmp / "out/content/appres/event/summer.txt"));

    src.Remove("AppRes/Event/Summer.txt").Write();
    auto r = PackInto(tmp / "src", tmp / "out");
    EXPECT_EQ(r.removed, std::vector<std::string>{"appres/event/summer.txt"});
    EXPECT_FALSE(fs::exists(tmp / "out/content/appres/event"));  // its emptied folder too
    EXPECT_FALSE(fs::exists(tmp / "out/assets/Android/appres/event/summer.txt"));
    EXPECT_TRUE(fs::exists(tmp / "out/content/appres/config/game.txt"));
    // The version stayed 1.0.3 although the content changed.
    ASSERT_EQ(Warnings(r).size(), 1u);
    EXPECT_NE(Warnings(r)[0].find("the version is still 1.0.3"), std::string::npos) << Warnings(r)[0];

    src.AddText("AppRes/Config/Game.txt", "speed=3").SetVersion("1.0.4").Write();
    EXPECT_TRUE(Warnings(PackInto(tmp / "src", tmp / "out")).empty());
    EXPECT_TRUE(Warnings(PackInto(tmp / "src", tmp / "out")).empty());  // nothing changed
}

TEST(PackerMessages, NameThePlaceAndTheSystemsReasonWithoutLibraryTags) {
    TempDir tmp;
    fs::create_directories(tmp / "src");
    // The third line lacks the colon after "build". Its token "Android" fills columns 11 to 19,
    // which is where the 3:19 checked below comes from.
    std::ofstream(tmp / "src/build.json") << "{\n  \"version\": \"1.0.3\",\n  \"build\" \"Android\"\n}\n";
    packer::PackOptions o;
    o.sourceDir = tmp / "src";
    o.outDir = tmp / "out";
    o.key = kKey;
    try {
        packer::Pack(o);
        ADD_FAILURE() << "packed";
    } catch (const packer::PackError& e) {
        std::string what = e.what();
        EXPECT_EQ(e.location(), (tmp / "src/build.json").string() + ":3:19") << what;  // the end of the token it met
        EXPECT_NE(what.find(":3:19: error: not valid JSON: "), std::string::npos) << what;
        // The JSON library begins its own messages with an exception tag and a position. The
        // packer states the place once, in front, so neither may appear again in the text.
        EXPECT_EQ(what.find("[json.exception"), std::string::npos) << what;
        EXPECT_EQ(what.find("parse error at"), std::string::npos) << what;
    }
    // The folder does not exist, so the message has to carry the operating system's own wording
    // for that error.
    o.sourceDir = tmp / "missing";
    try {
        packer::Pack(o);
        ADD_FAILURE() << "packed";
    } catch (const packer::PackError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
            << e.what();
    }
}

// The command line: one summary line, a line per written or removed bundle,
// --quiet, --json, warnings and errors on stderr, no progress when stderr is no terminal.
struct Ran {
    // Stays distinct from real exit codes, which are never negative: -1 means the program did not
    // end by itself, for example because a signal stopped it.
    int status = -1;
    std::string out, err;
};
// Goes through the shell with both streams sent to files, so the packer sees no terminal on
// stderr. Each run overwrites the files of the one before, which is why they are read into the
// result at once.
Ran RunPacker(const std::string& args, const fs::path& tmp) {
    const std::string exe = std::string(SHELL_BINARY_DIR) + "/tools/packer/shell_packer";
    std::string command = exe + " " + args + " >" + (tmp / "stdout").string() + " 2>" +
                          (tmp / "stderr").string();
    int status = std::system(command.c_str());
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // std::system returns a wait status, not the exit code, so it has to be unpacked before a test
    // can compare it with 0 or 2.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(tmp / "stdout"),
            slurp(tmp / "stderr")};
}

TEST(PackerCommandLine, SummaryQuietJsonAndMessages) {
    TempDir tmp;
    auto src = Source(tmp / "src");
    src.Write();
    std::ofstream(tmp / "key.txt") << kKey;
    const std::string pack = "pack --source " + (tmp / "src").string() + " --out " +
                             (tmp / "out").string() + " --key-file " + (tmp / "key.txt").string();

    Ran first = RunPacker(pack, tmp / "");
    ASSERT_EQ(first.status, 0) << first.err;
    // No progress line off a terminal; only the word that the lists are unsigned.
    EXPECT_EQ(first.err, std::string("shell_packer: warning: ") + kUnsignedWarning +
                             ": a build with a list key refuses them, and a build without one "
                             "takes whatever list it is served\n");
    EXPECT_NE(first.out.find("wrote    appres/config/game.txt  "), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("Android 1.0.3: 5 bundles (5 written, 0 unchanged)"),
              std::string::npos)
        << first.out;

    Ran again = RunPacker(pack, tmp / "");
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(std::count(again.out.begin(), again.out.end(), '\n'), 1) << again.out;  // one summary

    src.Remove("AppRes/Event/Summer.txt").Write();
    Ran dropped = RunPacker(pack, tmp / "");
    ASSERT_EQ(dropped.status, 0);
    EXPECT_NE(dropped.out.find("removed  appres/event/summer.txt\n"), std::string::npos)
        << dropped.out;
    EXPECT_NE(dropped.err.find("shell_packer: warning: the content changed but the version is "
                               "still 1.0.3"),
              std::string::npos)
        << dropped.err;

    Ran quiet = RunPacker(pack + " --quiet", tmp / "");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_TRUE(quiet.out.empty()) << quiet.out;

    Ran json = RunPacker(pack + " --json", tmp / "");
    ASSERT_EQ(json.status, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["version"], "1.0.3");
    EXPECT_EQ(doc["files"].size(), 4u);
    EXPECT_EQ(doc["files"][0]["path"], "Android");
    EXPECT_EQ(doc["removed"].size(), 0u);

    Ran inspect = RunPacker("inspect " + (tmp / "out/content/Android").string() + " --json --key-file " +
                          (tmp / "key.txt").string(),
                      tmp / "");
    ASSERT_EQ(inspect.status, 0) << inspect.err;
    auto manifest = nlohmann::json::parse(inspect.out);
    EXPECT_EQ(manifest["bundle"], "Android");
    EXPECT_EQ(manifest["assets"][0]["kind"], "manifest") << inspect.out;
    EXPECT_EQ(manifest["assets"][0]["bundles"].size(), 3u) << inspect.out;

    std::ofstream(tmp / "src/build.json") << "{\n  \"version\": 1.0.3\n}\n";
    Ran bad = RunPacker(pack, tmp / "");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err.rfind((tmp / "src/build.json").string() + ":2:", 0), 0u) << bad.err;
    EXPECT_NE(bad.err.find(": error: not valid JSON: "), std::string::npos) << bad.err;

    Ran missing = RunPacker("pack --source " + (tmp / "nope").string() + " --out " +
                          (tmp / "o").string() + " --key-file " + (tmp / "key.txt").string(),
                      tmp / "");
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

}  // namespace
