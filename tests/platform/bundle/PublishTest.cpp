// Publishing into a site folder: one release folder per version, the current link
// switched to the newest in one step, and nothing published or switched when the
// pack or the version is at fault.
#include "packer/Publish.h"

#include <gtest/gtest.h>

#include <fstream>

#include "packer/SourceFolder.h"
#include "platform/bundle/BundleTestSupport.h"

namespace {

namespace fs = std::filesystem;
using bundle_test::TempDir;

const std::string kKey = bundle_test::MakeKey(7);

packer::PublishOptions Options(const fs::path& source, const fs::path& site) {
    packer::PublishOptions o;
    o.pack.sourceDir = source;
    o.pack.key = kKey;
    o.site = site;
    return o;
}

std::string ListVersionOf(const fs::path& contentDir) {
    std::ifstream in(contentDir / "Version.txt");
    std::string first;
    std::getline(in, first);
    return first;
}

TEST(Publish, EachVersionGetsItsFolderAndCurrentFollowsTheNewest) {
    TempDir tmp;
    const fs::path site = tmp / "site";
    packer::SourceFolder src(tmp / "src", "Android", "1.0.0");
    src.AddText("AppRes/Config/Game.txt", "speed=1").Write();
    auto first = packer::Publish(Options(tmp / "src", site));
    EXPECT_EQ(first.release, site / "releases/1.0.0");
    EXPECT_EQ(first.previous, std::nullopt);
    EXPECT_EQ(first.pack.contentDir, site / "releases/1.0.0/content");
    EXPECT_TRUE(fs::exists(site / "releases/1.0.0/app.apk"));
    ASSERT_TRUE(fs::is_symlink(site / "current"));
    // Relative, so the site folder can move.
    EXPECT_EQ(fs::read_symlink(site / "current"), fs::path("releases/1.0.0"));

    src.AddText("AppRes/Config/Game.txt", "speed=2").SetVersion("1.0.1").Write();
    auto second = packer::Publish(Options(tmp / "src", site));
    EXPECT_EQ(second.previous, "1.0.0");
    EXPECT_EQ(ListVersionOf(site / "current/content"), "version,1.0.1");
    // The older release stays for the launches that began on it.
    EXPECT_EQ(ListVersionOf(site / "releases/1.0.0/content"), "version,1.0.0");
    // Nothing of the work is left beside them.
    for (const auto& e : fs::directory_iterator(site / "releases"))
        EXPECT_TRUE(e.path().filename() == "1.0.0" || e.path().filename() == "1.0.1") << e.path();
    for (const auto& e : fs::directory_iterator(site))
        EXPECT_TRUE(e.path().filename() == "releases" || e.path().filename() == "current") << e.path();
}

TEST(Publish, RefusesWithoutTouchingWhatIsServed) {
    TempDir tmp;
    const fs::path site = tmp / "site";
    packer::SourceFolder src(tmp / "src", "Android", "1.0.0");
    src.AddText("AppRes/Config/Game.txt", "speed=1").Write();
    packer::Publish(Options(tmp / "src", site));
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {"the same version again, changed",
         [&] { src.AddText("AppRes/Config/Game.txt", "speed=9").Write(); },
         "release 1.0.0 is published already"},
        {"a source the packer refuses",
         [&] {
             src.SetVersion("1.0.1").Write();
             fs::remove(tmp / "src/AppRes/Config/Game.txt");
         },
         "cannot read source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        try {
            packer::Publish(Options(tmp / "src", site));
            ADD_FAILURE() << "published";
        } catch (const packer::PackError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(fs::read_symlink(site / "current"), fs::path("releases/1.0.0"));
        EXPECT_FALSE(fs::exists(site / "releases/1.0.1"));
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(site / "releases")) ++entries;
        EXPECT_EQ(entries, 1u) << "no partial release is left";
    }
    // A current that is a plain folder is not switched.
    const fs::path plain = tmp / "plain";
    fs::create_directories(plain / "current");
    src.AddText("AppRes/Config/Game.txt", "speed=1").Write();
    EXPECT_THROW(packer::Publish(Options(tmp / "src", plain)), packer::PackError);
    EXPECT_FALSE(fs::exists(plain / "releases"));
}

}  // namespace
