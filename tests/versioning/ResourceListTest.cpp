// The one reader and writer of every version list, as a table of texts and outcomes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/engine/OrderedMap.h"
#include "versioning/ResourceList.h"

using Game::ResourceList;
using Game::ResourceListError;
using ::testing::HasSubstr;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Flattens the entries so that a table row can be compared in one step. A missing field becomes
// "<absent>", which keeps it apart from an empty one. The parser has only the text and no base
// address, so no entry may have a URL yet.
Pairs EntriesOf(const ResourceList& list) {
    Pairs out;
    for (const auto& e : list.entries) {
        EXPECT_FALSE(e.res_url.has_value());
        out.emplace_back(e.res_path.value_or("<absent>"), e.res_md5.value_or("<absent>"));
    }
    return out;
}

// One text and what reading it must give. For a refused text, version and entries hold what was
// read before the bad line, because the parser stops there but keeps its results so far.
struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> version;
    Pairs entries;
    size_t errorLine = 0;  // 0: accepted
    std::string errorWhy;  // part of the error text
    ResourceList::Digest digest = ResourceList::Digest::Cleaned;
};

Case Ok(const char* name, std::string text, std::optional<std::string> version, Pairs entries,
        ResourceList::Digest digest = ResourceList::Digest::Cleaned) {
    return Case{name, std::move(text), std::move(version), std::move(entries), 0, "", digest};
}

// Takes no digest mode: every refusal in the table is tested in the Cleaned mode.
Case Bad(const char* name, std::string text, std::optional<std::string> version, Pairs entries,
         size_t line, std::string why) {
    return Case{name, std::move(text), std::move(version),           std::move(entries),
                line, std::move(why),  ResourceList::Digest::Cleaned};
}

std::vector<Case> Cases() {
    // The UTF-8 byte order mark. It must be dropped whether a version or an entry follows;
    // otherwise it would become part of the first word or path.
    const std::string bom = "\xEF\xBB\xBF";
    // Digests in the form stored copies have: 32 lowercase hex digits.
    const std::string d = std::string(32, 'd'), e = std::string(32, 'e'), f = std::string(32, 'f');
    // Digits and letters are mixed so that a digest cut short or shifted would not compare equal.
    const std::string d1 = std::string(16, '1') + std::string(16, 'a');
    const std::string d2 = std::string(16, '2') + std::string(16, 'b');
    // Differs from d2 only in the case of its letters and must be read as d2.
    const std::string upper2 = std::string(16, '2') + std::string(16, 'B');
    // Some results are easy to misjudge. The version keeps the CR of a CR LF line ("1.0.3\r")
    // while digests lose it. Fields after the second comma are ignored. An empty line is skipped,
    // but one holding only a CR is an error. A temporary name has exactly six characters after
    // ".tmp-": five or seven make an ordinary path. The path with a NUL needs its explicit length
    // of 4, or the string would end at the NUL.
    return {
        Ok("lf", "version,1.0.3\nAndroid," + d1 + "\nui/main.ab," + d2 + "\n", "1.0.3",
           {{"Android", d1}, {"ui/main.ab", d2}}),
        Ok("crlf_cleaned", "version,1.0.3\r\nAndroid," + d1 + "\r\nui/main.ab," + d2 + "\r\n",
           "1.0.3\r", {{"Android", d1}, {"ui/main.ab", d2}}),
        Ok("bom", bom + "version,1.0\nA," + d + "\n", "1.0", {{"A", d}}),
        Ok("bom_before_entry", bom + "A," + d + "\n", std::nullopt, {{"A", d}}),
        Ok("version_anywhere_last_wins", "A," + d + "\nversion,1.0\nB," + e + "\nversion,2.0\n",
           "2.0", {{"A", d}, {"B", e}}),
        Ok("three_fields", "A," + d + ",extra\nB," + e + ",,\n", std::nullopt,
           {{"A", d}, {"B", e}}),
        Ok("version_three_fields", "version,1.2,x\n", "1.2", {}),
        Ok("empty_text", "", std::nullopt, {}),
        Ok("version_alone", "version,1.0.3", "1.0.3", {}),
        Ok("no_final_lf", "A," + d, std::nullopt, {{"A", d}}),
        Ok("empty_lines_skipped", "\n\nA," + d + "\n\n\nB," + e + "\n", std::nullopt,
           {{"A", d}, {"B", e}}),
        Ok("empty_version", "version,\n", "", {}),
        Ok("capital_version_is_an_entry", "Version," + d + "\n", std::nullopt, {{"Version", d}}),
        Ok("paths_are_case_sensitive", "a," + d + "\nA," + e + "\n", std::nullopt,
           {{"a", d}, {"A", e}}),
        // A CR LF text cut after its last CR: that CR ends the line.
        Ok("trailing_lone_cr", "version,1.0.3\r\nA," + d + "\r\n\r", "1.0.3\r", {{"A", d}}),
        Ok("trailing_cr_after_digest", "version,1.0.3\r\nA," + d + "\r", "1.0.3\r", {{"A", d}}),
        Ok("trailing_cr_unchanged_digest", "A," + d + "\r", std::nullopt, {{"A", d}},
           ResourceList::Digest::Unchanged),
        // Own file names only clash at the top of the persistent directory.
        Ok("own_name_in_a_folder", "ui/version.txt," + d + "\nlogs/player.log," + e + "\n",
           std::nullopt, {{"ui/version.txt", d}, {"logs/player.log", e}}),
        // Digests in capitals or mixed case are read in the lowercase form of stored copies.
        Ok("uppercase_digest", "A," + std::string(32, 'D') + "\r\nB," + upper2 + "\n",
           std::nullopt, {{"A", d}, {"B", d2}}),
        Ok("mixed_case_digest_unchanged", "A,dDdDdDdDdDdDdDdDdDdDdDdDdDdDdDdD\n", std::nullopt,
           {{"A", d}}, ResourceList::Digest::Unchanged),
        Ok("tmp_like_but_not_ours", "a.tmp-12345," + d + "\nb.tmp-1234567," + e + "\n",
           std::nullopt, {{"a.tmp-12345", d}, {"b.tmp-1234567", e}}),
        Bad("cr_only_line_is_not_empty", "A," + d + "\n\r\nB," + e + "\n", std::nullopt,
            {{"A", d}}, 2, "no comma"),
        Bad("no_comma", "version,1\nA," + d + "\nbroken\nB," + e + "\n", "1", {{"A", d}}, 3,
            "no comma"),
        Bad("version_word_alone", "version\n", std::nullopt, {}, 1, "no comma"),
        Bad("repeated_path", "A," + d + "\nB," + e + "\nA," + f + "\n", std::nullopt,
            {{"A", d}, {"B", e}}, 3, "repeated path"),
        Bad("absolute_path", "ok," + d + "\n/etc/passwd," + d + "\n", std::nullopt, {{"ok", d}},
            2, "unsafe path"),
        Bad("dot_dot", "../x," + d + "\n", std::nullopt, {}, 1, "unsafe path"),
        Bad("dot_dot_inside", "a/../../b," + d + "\n", std::nullopt, {}, 1, "unsafe path"),
        Bad("backslash", "a\\b," + d + "\n", std::nullopt, {}, 1, "unsafe path"),
        Bad("empty_segment", "a//b," + d + "\n", std::nullopt, {}, 1, "unsafe path"),
        Bad("trailing_slash", "a/," + d + "\n", std::nullopt, {}, 1, "unsafe path"),
        Bad("empty_path", "," + d + "\n", std::nullopt, {}, 1, "unsafe path"),
        Bad("nul_in_path", std::string("a\0b,", 4) + d + "\n", std::nullopt, {}, 1,
            "unsafe path"),
        // Digests that no stored file can ever match.
        Bad("empty_digest", "A," + d + "\nB,\n", std::nullopt, {{"A", d}}, 2, "digest"),
        Bad("short_digest", "A," + d.substr(1) + "\n", std::nullopt, {}, 1, "digest"),
        Bad("long_digest", "A," + d + "0\n", std::nullopt, {}, 1, "digest"),
        Bad("not_hex_digest", "A," + std::string(31, 'd') + "g\n", std::nullopt, {}, 1, "digest"),
        Bad("uppercase_not_hex_digest", "A," + std::string(31, 'D') + "G\n", std::nullopt, {}, 1,
            "digest"),
        Bad("short_uppercase_digest", "A," + std::string(31, 'D') + "\r\n", std::nullopt, {}, 1,
            "digest"),
        // The shell's own files in the persistent directory.
        Bad("downloaded_list", "A," + d + "\nversion.txt," + e + "\n", std::nullopt, {{"A", d}},
            2, "file of the shell"),
        Bad("own_file_any_case", "Identity.JSON," + d + "\n", std::nullopt, {}, 1,
            "file of the shell"),
        Bad("consent", "consent.json," + d + "\n", std::nullopt, {}, 1, "file of the shell"),
        Bad("analytics", "analytics.jsonl," + d + "\n", std::nullopt, {}, 1, "file of the shell"),
        Bad("desktop", "desktop.json," + d + "\n", std::nullopt, {}, 1, "file of the shell"),
        Bad("player_log", "player.log," + d + "\n", std::nullopt, {}, 1, "file of the shell"),
        Bad("preferences", "preferences.json," + d + "\n", std::nullopt, {}, 1,
            "file of the shell"),
        Bad("temporary_file", "ui/main.ab.tmp-Ab12Cd," + d + "\n", std::nullopt, {}, 1,
            "temporary file"),
    };
}

TEST(ResourceList, ReadsEveryCaseOfTheTable) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Parse reports a bad text through the returned list and does not throw, so accepted and
        // refused rows can share this loop.
        ResourceList list = ResourceList::Parse(c.text, c.digest);
        EXPECT_EQ(list.version, c.version);
        EXPECT_EQ(EntriesOf(list), c.entries);
        EXPECT_EQ(list.ok(), c.errorLine == 0);
        EXPECT_EQ(list.errorLine, c.errorLine);
        if (c.errorLine) {
            // Fatal because the next lines dereference the error.
            ASSERT_TRUE(list.error.has_value());
            EXPECT_THAT(*list.error, HasSubstr("line " + std::to_string(c.errorLine) + ":"));
            EXPECT_THAT(*list.error, HasSubstr(c.errorWhy));
        }
    }
}

TEST(ResourceList, ErrorShowsTheLineWithControlCharactersEscaped) {
    const std::string d(32, 'd');
    // The second line has two faults, a backslash in the path and a digest of one character. The
    // path is the one reported, so it is checked before the digest.
    ResourceList list = ResourceList::Parse("A," + d + "\r\n..\\x,d\r\n");
    ASSERT_TRUE(list.error);
    // The CR shows up as the two characters \r, while the backslash of the path is printed once
    // and not doubled: only control characters are escaped.
    EXPECT_EQ(*list.error, "resource list line 2: unsafe path: \"..\\x,d\\r\"");
}

TEST(ResourceList, ParseOrThrowNamesTheLine) {
    try {
        ResourceList::ParseOrThrow("version,1\nA," + std::string(32, 'd') + "\nA," +
                                   std::string(32, 'e') + "\n");
        // Reached only if nothing was thrown; it ends the test there. An exception of another type
        // is not caught below and fails the test too.
        FAIL() << "no exception";
    } catch (const ResourceListError& e) {
        EXPECT_EQ(e.line(), 3u);
        EXPECT_THAT(e.what(), HasSubstr("repeated path"));
    }
    // With a good text the same call simply returns the list.
    EXPECT_EQ(ResourceList::ParseOrThrow("A," + std::string(32, 'd') + "\n").entries.size(), 1u);
    try {
        ResourceList::ParseOrThrow("version,1\nA,d\n");
        FAIL() << "no exception";
    } catch (const ResourceListError& e) {
        EXPECT_EQ(e.line(), 2u);
        EXPECT_THAT(e.what(), HasSubstr("digest is not 32 hexadecimal digits"));
    }
}

// A release-sized list: every path is told apart from every other one (near-identical
// names, CR LF digests), and a repeat far down is still found at its own line.
TEST(ResourceList, ALargeListKeepsEveryEntryAndFindsARepeatFarDown) {
    // Collects what goes into the text, in order, so that the parsed entries can be compared with
    // it as a whole.
    Pairs written;
    std::string text = "version,2.1.0\r\n";
    for (int i = 0; i < 30000; ++i) {
        // The first 31 digits are i % 16 and the last is i / 16 % 16, so neighbours differ: 18
        // gives 31 times '2' and then '1'. Digests come round again after 256 entries, which is
        // allowed; only paths must be unique.
        std::string md5 = std::string(31, "0123456789abcdef"[i % 16]) + "0123456789abcdef"[i / 16 % 16];
        // The number i in the file name makes each path unique, and the 97 folders give many paths
        // a common start: 100 becomes bundles/g3/a100.ab.
        written.emplace_back("bundles/g" + std::to_string(i % 97) + "/a" + std::to_string(i) + ".ab", md5);
        text += written.back().first + "," + md5 + "\r\n";
    }
    ResourceList list = ResourceList::Parse(text);
    ASSERT_TRUE(list.ok()) << *list.error;
    EXPECT_EQ(list.version, "2.1.0\r");
    EXPECT_EQ(EntriesOf(list), written);

    const size_t repeatLine = 1 + 25000 + 1;  // version line, 25,000 entries, then the repeat
    std::string repeated = text;
    size_t at = 0;
    for (int line = 0; line < 1 + 25000; ++line) at = repeated.find('\n', at) + 1;
    // The path is that of the line just above, but the digest is another entry's: 24999 has 31
    // times '7' and then 'a', entry 0 has only zeros. A repeated path is thus refused even when
    // the digest differs.
    repeated.insert(at, written[24999].first + "," + written[0].second + "\r\n");
    list = ResourceList::Parse(repeated);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.errorLine, repeatLine);
    EXPECT_THAT(*list.error, HasSubstr("repeated path"));
    // The 25,000 entries before the repeat are kept; the 5,000 good ones after it are not read.
    EXPECT_EQ(list.entries.size(), 25000u);
}

TEST(ResourceList, WriterHasTheExactForm) {
    // The writer does not check its input: "d1" is written as it is, though the parser would
    // refuse it as a digest. Valid digests are up to the caller.
    EXPECT_EQ(ResourceList::Write("1.0.3", {{"Android", "d1"}, {"ui/main.ab", "d2"}}),
              "version,1.0.3\nAndroid,d1\nui/main.ab,d2\n");
    EXPECT_EQ(ResourceList::Write("1.0.3", {}), "version,1.0.3\n");
    // An empty version still gets its line, a form the parser reads back as an empty version and
    // not as a missing one.
    EXPECT_EQ(ResourceList::Write("", {{"a", "b"}}), "version,\na,b\n");
}

TEST(ResourceList, WriterKeepsTheMapsInsertionOrderAndReadsBack) {
    plat::engine::OrderedMap<std::string, std::string> table;
    const std::string one(32, '1'), two(32, '2'), three(32, '3');
    table.Set("z.ab", one);
    table.Set("a.ab", two);
    // Setting a known key changes its value and keeps its place, so z.ab stays ahead of a.ab in
    // the text. The order is neither alphabetical nor that of the last change.
    table.Set("z.ab", three);  // replaced in place
    std::string text = ResourceList::WriteMap("2.0", table);
    EXPECT_EQ(text, "version,2.0\nz.ab," + three + "\na.ab," + two + "\n");
    // The writer ends lines with a bare LF, so its text reads back whole without any cleaning of
    // digests.
    ResourceList back = ResourceList::Parse(text, ResourceList::Digest::Unchanged);
    EXPECT_TRUE(back.ok());
    EXPECT_EQ(back.version, "2.0");
    EXPECT_EQ(EntriesOf(back), (Pairs{{"z.ab", three}, {"a.ab", two}}));
}

}  // namespace
