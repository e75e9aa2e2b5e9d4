// The sizes file beside a list, the bytes an update fetches, and the room check's
// cause, from tables.
#include "versioning/UpdateCost.h"

#include <gtest/gtest.h>

namespace {

using Game::ListSizes;

// Both CRLF and LF endings and trailing blank lines are accepted, and a size of 0 is valid.
TEST(ListSizesParse, ReadsTheFileAndRefusesWhatIsNone) {
    std::string error;
    auto ok = ListSizes::Parse("version,1.0.3\r\nAndroid,120\nappres/a.ab,0\n\n", &error);
    // Stops here on failure, since the next lines dereference the optional.
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(ok->version, "1.0.3");
    EXPECT_EQ(ok->bytes.at("Android"), 120u);
    EXPECT_EQ(ok->bytes.at("appres/a.ab"), 0u);
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "it is empty"},
        {"a.ab,3\n", "line 1 is no \"version,<version>\""},
        {"version,1.0.3\na.ab\n", "line 2 is no \"<path>,<bytes>\""},
        {"version,1.0.3\na.ab,-3\n", "the size \"-3\" is no whole number"},
        {"version,1.0.3\na.ab,3kB\n", "the size \"3kB\" is no whole number"},
        {"version,1.0.3\na.ab,99999999999999999999\n", "is no whole number"},
        {"version,1.0.3\na.ab,1\na.ab,2\n", "a.ab is named twice"},
    };
    for (const auto& c : cases) {
        // Cleared so that a message left from the previous row cannot satisfy this one.
        error.clear();
        EXPECT_FALSE(ListSizes::Parse(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

// The last argument is the index of the first entry still to fetch: from 2 only c's 30 remains,
// and from 3, the end of the list, the sum is a known 0 rather than no answer.
TEST(UpdateBytes, SumsTheEntriesLeftOnlyWhenEveryOneHasASize) {
    ListSizes sizes{"1.0.3", {{"a", 10}, {"b", 20}, {"c", 30}}};
    auto item = [](std::string p) {
        Game::ResItem r;
        r.res_path = std::move(p);
        return r;
    };
    const std::vector<Game::ResItem> all = {item("a"), item("b"), item("c")};
    EXPECT_EQ(Game::UpdateBytes(sizes, "1.0.3", all, 0), 60u);
    EXPECT_EQ(Game::UpdateBytes(sizes, "1.0.3", all, 2), 30u);
    EXPECT_EQ(Game::UpdateBytes(sizes, "1.0.3", all, 3), 0u);
    EXPECT_EQ(Game::UpdateBytes(sizes, "1.0.4", all, 0), std::nullopt);  // another release's
    EXPECT_EQ(Game::UpdateBytes(sizes, std::nullopt, all, 0), std::nullopt);
    // d has no size, so the result is empty instead of a partial sum of 10.
    EXPECT_EQ(Game::UpdateBytes(sizes, "1.0.3", {item("a"), item("d")}, 0), std::nullopt);
}

// An update fits while needed plus reserve is at most the free space: 56 + 64 MB fills 120 MB
// exactly, and one byte more is refused. The row with 10 MB free and 20 MB reserved matters
// because free minus reserve would wrap around in uint64_t.
TEST(RoomProblem, NamesBothSizesWhenTheUpdateDoesNotFit) {
    constexpr uint64_t MB = 1000 * 1000;
    struct Case {
        uint64_t needed;
        std::optional<uint64_t> free;
        uint64_t reserve;
        std::optional<std::string> cause;
    } cases[] = {
        {312 * MB, 120 * MB, 0, "the update needs 312 MB, 120 MB are free (0 kB stay in reserve)"},
        {100 * MB, 120 * MB, 64 * MB, "the update needs 100 MB, 120 MB are free (64 MB stay in reserve)"},
        {56 * MB, 120 * MB, 64 * MB, std::nullopt},  // exactly fits
        {56 * MB + 1, 120 * MB, 64 * MB, "the update needs 57 MB, 120 MB are free (64 MB stay in reserve)"},
        {1, 10 * MB, 20 * MB, "the update needs 1 kB, 10 MB are free (20 MB stay in reserve)"},
        {5 * MB, std::nullopt, 0, std::nullopt},  // the system cannot say: the writes will
    };
    for (const auto& c : cases) EXPECT_EQ(Game::RoomProblem(c.needed, c.free, c.reserve), c.cause);
}

// Rounding in opposite directions keeps a message from understating the need or overstating the
// space: 4,210,000 needed reads 4.3 MB, while 4,290,000 free reads 4.2 MB. The larger amounts here
// are shown in whole megabytes.
TEST(FormatMegabytes, RoundsWhatIsNeededUpAndWhatIsThereDown) {
    EXPECT_EQ(Game::FormatMegabytes(0, true), "0 kB");
    EXPECT_EQ(Game::FormatMegabytes(1, true), "1 kB");
    EXPECT_EQ(Game::FormatMegabytes(1999, false), "1 kB");
    EXPECT_EQ(Game::FormatMegabytes(4'210'000, true), "4.3 MB");
    EXPECT_EQ(Game::FormatMegabytes(4'290'000, false), "4.2 MB");
    EXPECT_EQ(Game::FormatMegabytes(312'000'001, true), "313 MB");
    EXPECT_EQ(Game::FormatMegabytes(120'999'999, false), "120 MB");
}

}  // namespace
