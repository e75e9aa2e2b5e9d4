// The three-field version file and the file digest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "ShellTest.h"
#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Log.h"
#include "versioning/VersionConfig.h"
#include "versioning/VersionHelper.h"

using Game::VersionFileModel;
using Game::VersionHelper;
using ::testing::ElementsAre;

namespace {

using Rows = std::vector<std::string>;

// Builds one "path|md5|version" string per entry in the table's own iteration order, so a
// comparison checks the order of entries as well as their content.
Rows RowsOf(const VersionFileModel& m) {
    Rows out;
    for (const auto& [path, info] : m.files)
        out.push_back(path + "|" + info.md5() + "|" + info.version());
    return out;
}

class VersionHelperTest : public ShellTest {
protected:
    void SetUp() override { Game::Debug::EnableLog = true; }
    // The parser must set the caller's pointer: given null, the local model has to come back
    // non-null, and given a model, the same object is filled further.
    std::shared_ptr<VersionFileModel> Parse(const std::string& text,
                                            std::shared_ptr<VersionFileModel> model = nullptr) {
        VersionHelper::ParseVersionFile(text, model);
        EXPECT_NE(model, nullptr);
        return model;
    }
    // Built with the fixture, before SetUp, so it gathers the lines of the whole test, however
    // many texts that test parses.
    plat::engine::ScopedLogCapture log;
};

TEST_F(VersionHelperTest, TableOfTexts) {
    struct Case {
        const char* name;
        std::string text;
        Rows rows;
        std::string resVersion;
    };
    // The text after the last line feed is the version and what stands before it are entries. So
    // "a,m,1" alone is a version with no entry, while "a,m,1\n" is one entry and an empty version.
    // A repeated path keeps its first place but takes the later values: a stays ahead of b.
    std::vector<Case> cases = {
        {"entry_then_version", "a,m,1\n2.0", {"a|m|1"}, "2.0"},
        {"no_lf", "a,m,1", {}, "a,m,1"},
        {"final_lf", "a,m,1\n", {"a|m|1"}, ""},
        {"empty_piece_skipped", "a,m,1\n\n2.0", {"a|m|1"}, "2.0"},
        {"same_path_later_wins", "a,m,1\nb,n,1\na,x,2\n3.0", {"a|x|2", "b|n|1"}, "3.0"},
        {"fourth_field_ignored", "a,m,1,z\n2.0", {"a|m|1"}, "2.0"},
        {"cr_kept", "a,m,1\r\n2.0\r", {"a|m|1\r"}, "2.0\r"},
        {"empty_text", "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = Parse(c.text);
        EXPECT_EQ(RowsOf(*m), c.rows);
        EXPECT_EQ(m->resVersion, c.resVersion);
    }
    // Checked once after the loop, so no text of the table may log, not even the one with an empty
    // piece.
    EXPECT_EQ(log->Entries().size(), 0u);
}

TEST_F(VersionHelperTest, ShortLineLogsAndStopsWithoutTouchingTheVersion) {
    auto m = Parse("a,m\n2.0");
    EXPECT_TRUE(m->files.empty());
    // The stop at "a,m" comes before the last piece is taken, so "2.0" is not read and the start
    // value remains.
    EXPECT_EQ(m->resVersion, "0.0");
    EXPECT_THAT(log->Messages(), ElementsAre("Can not parse last update file with content a,m"));
    EXPECT_EQ(log->Entries()[0].level, plat::engine::LogLevel::Error);
}

TEST_F(VersionHelperTest, ShortLineKeepsWhatWasReadBefore) {
    auto m = Parse("x,1,1\n1.5");
    m = Parse("a,m,1\nbad\nb,n,1\n2.0", m);
    // x comes from the first text and a from before the bad line; b stands after it and is not
    // read. The version is still the first text's 1.5.
    EXPECT_EQ(RowsOf(*m), (Rows{"x|1|1", "a|m|1"}));
    EXPECT_EQ(m->resVersion, "1.5");
}

TEST_F(VersionHelperTest, ExistingModelIsExtendedNotCleared) {
    auto m = Parse("a,m,1\n1.0");
    auto same = m;
    // The result is dropped on purpose: the new entry must show up through the pointer already
    // held.
    Parse("b,n,2\n2.0", m);
    EXPECT_EQ(m, same);
    EXPECT_EQ(RowsOf(*m), (Rows{"a|m|1", "b|n|2"}));
    EXPECT_EQ(m->resVersion, "2.0");
}

TEST_F(VersionHelperTest, WrittenFormHasItsHeaderOnALineOfItsOwn) {
    Game::GameDefine::resVersion = "1.0.3";
    VersionFileModel empty;
    // The header takes its version from GameDefine, the last line from the model. No line feed
    // ends the text, as one would make the version read back empty.
    EXPECT_EQ(VersionHelper::ConvertVersionFileToString(empty), "Version,1.0.3\n0.0");
    VersionFileModel m;
    m.files.Set("ui/a.ab", Game::VersionFileInfo("m1", "3"));
    m.files.Set("b", Game::VersionFileInfo("m2", "4"));
    m.resVersion = "2.1";
    EXPECT_EQ(VersionHelper::ConvertVersionFileToString(m),
              "Version,1.0.3\nui/a.ab,m1,3\nb,m2,4\n2.1");
}

TEST_F(VersionHelperTest, WrittenTextReadsBackIntoTheSameModel) {
    VersionFileModel m;
    m.files.Set("ui/a.ab", Game::VersionFileInfo("m1", "3"));
    m.files.Set("b", Game::VersionFileInfo("m2", "4"));
    m.resVersion = "2.1";
    auto back = Parse(VersionHelper::ConvertVersionFileToString(m));
    EXPECT_EQ(RowsOf(*back), RowsOf(m));
    EXPECT_EQ(back->resVersion, "2.1");
    auto emptyBack = Parse(VersionHelper::ConvertVersionFileToString(VersionFileModel{}));
    EXPECT_TRUE(emptyBack->files.empty());
    EXPECT_EQ(emptyBack->resVersion, "0.0");
    // The header has only two fields, so without its special treatment it would be logged as a
    // short line.
    EXPECT_EQ(log->Entries().size(), 0u);
}

TEST_F(VersionHelperTest, HeaderIsSkippedOnlyAsTheFirstLine) {
    auto m = Parse("a,m,1\nVersion,1.0\n2.0");
    EXPECT_TRUE(m->files.Contains("a"));
    EXPECT_THAT(log->Messages(),
                ElementsAre("Can not parse last update file with content Version,1.0"));
}

TEST_F(VersionHelperTest, Md5ValOfFiles) {
    // The process id keeps test runs that happen at the same time out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("vh-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the bytes are on disk before
    // they are digested.
    std::ofstream(dir / "abc") << "abc";
    std::ofstream(dir / "empty");
    EXPECT_EQ(VersionHelper::GetMd5Val((dir / "abc").string()), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(VersionHelper::GetMd5Val((dir / "empty").string()),
              "d41d8cd98f00b204e9800998ecf8427e");
    // A file that can't be read must throw; a digest of no bytes would look like that of an empty
    // file.
    EXPECT_ANY_THROW(VersionHelper::GetMd5Val((dir / "missing").string()));
    std::filesystem::remove_all(dir);
}

TEST(VersionConfig, StartValues) {
    EXPECT_EQ(Game::VersionConfig::app_version, "1.0.0");
    EXPECT_EQ(Game::VersionConfig::res_version, "1.0.2");
    EXPECT_EQ(Game::VersionConfig::VersionFileName, "VersionFile.txt");
}

}  // namespace
