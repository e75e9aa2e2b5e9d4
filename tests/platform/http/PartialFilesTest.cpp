// What interrupted downloads leave on disk: found by their names, and removed only
// when no transfer holds them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/http/BodyFile.h"
#include "platform/http/PartialFiles.h"

using namespace plat::http;
namespace fs = std::filesystem;

namespace {

// Checks how partial downloads are recognised by name, found below a directory and removed
// together with their meta files. The fixture gives each test an empty directory, and Put fills it
// with small files whose names are what counts, since their content is the same. The last test
// also opens a real BodyFileSink, so that one removal meets a partial in use.
const std::string kMd5 = "0123456789abcdef0123456789abcdef";

class PartialFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep parallel processes and the tests of one process
        // apart.
        dir_ = (fs::temp_directory_path() /
                ("http-partials-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        // Process ids come round again, so a directory left by an aborted run could carry the same
        // name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates missing parent folders and returns the full path. The stream is a temporary, so the
    // file is written and closed before the return.
    std::string Put(const std::string& relative) {
        const fs::path path = fs::path(dir_) / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "bytes";
        return path.string();
    }

    std::string dir_;
};

TEST(PartialName, IsSplitIntoTargetAndDigest) {
    struct Case {
        std::string name;
        bool partial;
        std::string target;
    };
    const Case cases[] = {
        {"a.bundle." + kMd5 + ".part", true, "a.bundle"},
        {"x." + kMd5 + ".part", true, "x"},
        {"." + kMd5 + ".part", false, ""},                                // no target name
        {"a.bundle" + kMd5 + ".part", false, ""},                         // no dot before the digest
        {"a.bundle." + kMd5.substr(1) + ".part", false, ""},              // 31 digits
        {"a.bundle.0123456789ABCDEF0123456789abcdef.part", false, ""},    // upper case
        {"a.bundle.0123456789abcdeg0123456789abcdef.part", false, ""},    // not hex
        {"a.bundle." + kMd5 + ".part.meta", false, ""},                   // the meta file itself
        {"a.bundle." + kMd5, false, ""},
        {"a.bundle.tmp-Ab12Cd", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string_view target, md5;
        ASSERT_EQ(SplitPartialName(c.name, &target, &md5), c.partial);
        // For a rejected name only the return value is checked; the two outputs are not looked at.
        if (!c.partial) continue;
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(md5, kMd5);
    }
}

TEST_F(PartialFilesTest, LeftoversAreFoundAnywhereBelowTheDirectory) {
    const std::string part = Put("a/b/c.bundle." + kMd5 + ".part");
    Put("a/b/c.bundle." + kMd5 + ".part.meta");             // the same partial: listed once
    Put("d.bundle." + kMd5 + ".part.meta");                 // its ".part" gone: still listed
    const std::string tmp = Put("a/list.txt.tmp-Ab12Cd");  // an atomic write's temporary
    Put("a/b/c.bundle");
    Put("e.bundle.tmp-");                                   // no random part: not ours
    Put("f." + kMd5 + ".partial");

    // The directory is passed with a trailing slash, yet the targets expected below are relative
    // and begin without one.
    Leftovers found = FindLeftovers(dir_ + "/");
    EXPECT_EQ(found.temporaries, std::vector<std::string>{tmp});
    // The order of the search is not relied on; sorted by target, "a/b/c.bundle" comes before
    // "d.bundle", which the indices below need.
    std::sort(found.partials.begin(), found.partials.end(),
              [](const auto& a, const auto& b) { return a.target < b.target; });
    // Three files make two partials: c.bundle's part and meta count once, d.bundle's lone meta
    // once. The test has to stop here on another size, as the elements are indexed next.
    ASSERT_EQ(found.partials.size(), 2u);
    // Compared as paths, element by element, so a doubled separator after the directory makes no
    // difference.
    EXPECT_EQ(fs::path(found.partials[0].file), fs::path(part));
    EXPECT_EQ(found.partials[0].target, "a/b/c.bundle");
    EXPECT_EQ(found.partials[0].md5, kMd5);
    EXPECT_EQ(found.partials[1].target, "d.bundle");
    // Even when just the meta exists, the entry names the ".part" file and not the meta.
    EXPECT_FALSE(fs::exists(found.partials[1].file));

    EXPECT_TRUE(FindLeftovers(dir_ + "/absent").partials.empty());
}

TEST_F(PartialFilesTest, APartialGoesWithItsMetaUnlessATransferHoldsIt) {
    const std::string target = dir_ + "/held.bundle";
    // Held through a pointer so that the transfer can be ended in the middle of the test.
    auto sink = std::make_unique<detail::BodyFileSink>(BodyFileRequest{target, kMd5, true});
    std::string error;
    ASSERT_TRUE(sink->Open(&error)) << error;
    const std::string part = PartialPathFor(target, kMd5);
    // The removals below work on this computed path, so they mean something only if the sink
    // really writes there.
    ASSERT_EQ(sink->path(), part);
    Put("held.bundle." + kMd5 + ".part.meta");

    EXPECT_EQ(RemovePartial(part), PartialRemoval::Held);
    EXPECT_TRUE(fs::exists(part));
    EXPECT_TRUE(fs::exists(part + ".meta"));

    sink.reset();  // the transfer let it go (an empty partial goes with it)
    // The empty partial went with the sink, so a file with bytes is put in its place for the
    // removal.
    Put("held.bundle." + kMd5 + ".part");
    EXPECT_EQ(RemovePartial(part), PartialRemoval::Removed);
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(part + ".meta"));
    // A repeated removal is no error, but it is told apart from one that deleted something.
    EXPECT_EQ(RemovePartial(part), PartialRemoval::Absent);

    const std::string metaOnly = Put("m.bundle." + kMd5 + ".part.meta");
    // The meta alone is enough for Removed; Absent is for when neither file is there.
    EXPECT_EQ(RemovePartial(dir_ + "/m.bundle." + kMd5 + ".part"), PartialRemoval::Removed);
    EXPECT_FALSE(fs::exists(metaOnly));
}

}  // namespace
