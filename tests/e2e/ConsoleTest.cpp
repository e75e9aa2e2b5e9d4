// The player's console conventions: what a line becomes on a terminal of a given
// width, with colour on or off, the environment's say over colour, and the time
// stamps of player.log.
#include "Console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

namespace {

using player::ConsoleStyle;
using player::CutToColumns;
using player::StripEscapes;

// Escape bytes are copied without using up columns. In the fifth case a, b and c fill the three
// columns, d is dropped, and a reset ends the result although the colour was already closed before
// c. In the sixth, two wide characters use four of five columns and a third would need six, so one
// column stays empty.
TEST(ConsoleText, LinesAreCutToTheColumnsNotWrapped) {
    struct Case {
        std::string text;
        int columns;
        std::string expected;
    } cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"a longer line", 8, "a longer"},
        // Escapes take no column and the colour open at the cut is closed.
        {"\x1b[31mred text\x1b[0m", 3, "\x1b[31mred\x1b[0m"},
        {"\x1b[38;2;1;2;3mab\x1b[0mcd", 3, "\x1b[38;2;1;2;3mab\x1b[0mc\x1b[0m"},
        // A wide character takes two columns and is never cut in half.
        {"用户协议", 5, "用户"},
        {"\u2588\u2588\u2591", 2, "\u2588\u2588"},
        {"", 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CutToColumns(c.text, c.columns), c.expected) << c.text;
}

// A cause is read whole: wrapped at a space where one is near the end, never cut.
TEST(ConsoleText, WrappedLinesKeepEveryCharacter) {
    // The indent of a continuation row counts against the width: at 6 columns the first row holds
    // six letters and each later one two spaces and four letters. A break at a space drops that
    // space, as after "key:". In "a bcdefghij" the space sits too near the start to be used, so
    // the row is filled to "a bcde" instead.
    struct Case {
        std::string text;
        int columns;
        std::vector<std::string> expected;
    } cases[] = {
        {"short", 10, {"short"}},
        {"cause: key: bundle", 12, {"cause: key:", "  bundle"}},
        {"abcdefghijklmnop", 6, {"abcdef", "  ghij", "  klmn", "  op"}},
        {"a bcdefghij", 6, {"a bcde", "  fghi", "  j"}},  // no space in the second half
        {"用户协议 ok", 5, {"用户", "  协", "  议", "  ok"}},
        {"", 5, {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(player::WrapToColumns(c.text, c.columns, "  "), c.expected) << c.text;
}

TEST(ConsoleText, StripEscapesKeepsTheTextOnly) {
    // The carriage return is kept, since it is a control character and not an escape sequence.
    // Callers can still find where a redrawn line starts.
    EXPECT_EQ(StripEscapes("\r\x1b[K\x1b[32m\u2588\x1b[0m 40%  (\x1b[38;2;255;253;54m40%\x1b[0m)"),
              "\r\u2588 40%  (40%)");
    EXPECT_EQ(StripEscapes("plain"), "plain");
}

class ConsoleStyleTest : public testing::Test {
protected:
    void SetUp() override {
        // Saved before any test changes them. The optional keeps unset apart from set but empty,
        // which matters because NO_COLOR is tested in both states.
        for (const char* name : {"NO_COLOR", "TERM"}) {
            const char* v = ::getenv(name);
            saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // A pseudo-terminal gives DetectStyle a real terminal descriptor even when the suite runs
        // without one. O_NOCTTY stops it from becoming the controlling terminal of the test
        // process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        // The terminal side can be opened only after the grant and the unlock, so this order is
        // fixed.
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
    }
    // Runs even when an assertion in SetUp failed. The environment is shared by the whole process,
    // so later tests depend on it being put back.
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        ::close(terminal);
        ::close(master);
    }
    // A null value removes the variable, so the table can tell "unset" from "".
    static void Set(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    int master = -1, terminal = -1;
};

TEST_F(ConsoleStyleTest, TerminalNoColorAndDumbTerminals) {
    struct Case {
        const char* term;
        const char* noColor;
        bool live, colour;
    } cases[] = {
        {"xterm-256color", nullptr, true, true},
        {"xterm-256color", "1", true, false},
        {"xterm-256color", "", true, true},  // set but empty: no say
        {"dumb", nullptr, false, false},
        {nullptr, nullptr, true, true},
    };
    for (const auto& c : cases) {
        Set("TERM", c.term);
        Set("NO_COLOR", c.noColor);
        ConsoleStyle s = player::DetectStyle(terminal);
        EXPECT_EQ(s.live, c.live) << (c.term ? c.term : "-") << " " << (c.noColor ? c.noColor : "-");
        EXPECT_EQ(s.colour, c.colour) << (c.term ? c.term : "-") << " "
                                      << (c.noColor ? c.noColor : "-");
    }
    // The last table row left NO_COLOR unset and TERM names a capable terminal, so only the pipe
    // itself can turn both flags off.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Set("TERM", "xterm");
    ConsoleStyle pipe = player::DetectStyle(fds[1]);
    EXPECT_FALSE(pipe.live);
    EXPECT_FALSE(pipe.colour);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TimestampedFileSink, EveryLineOfTheLogCarriesTheTimeAndLevel) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running side by side out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("player-log-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        // The sink lives in its own block so that it is destroyed, and its file complete, before
        // the log is read.
        player::TimestampedFileSink sink((dir / "player.log").string());
        sink.Write({plat::engine::LogLevel::Info, "one line", ""});
        // One message of three lines. Its final newline must not add an empty line: 1 + 3 + 1
        // gives the five lines expected below.
        sink.Write({plat::engine::LogLevel::Error, "version,1.0.3\na,1\nb,2\n", ""});
        sink.Write({plat::engine::LogLevel::Warning, "with context", "Launcher"});
    }
    std::ifstream in(dir / "player.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[IWE]\] .+$)");
    // Fatal on a mismatch, because the checks below index into the list.
    ASSERT_EQ(lines.size(), 5u);
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
    EXPECT_NE(lines[0].find("[I] one line"), std::string::npos);
    // The second line of the multi-line message, which shows that the stamp and level are repeated
    // and not just put on the first line.
    EXPECT_NE(lines[2].find("[E] a,1"), std::string::npos);
    EXPECT_NE(lines[4].find("[W] with context [Launcher]"), std::string::npos);
    fs::remove_all(dir);
    // The directory was just removed, so the parent path is missing. The constructor must report
    // that by throwing and not create the path or drop messages silently.
    EXPECT_THROW(player::TimestampedFileSink((dir / "no" / "such" / "player.log").string()),
                 std::runtime_error);
}

}  // namespace
