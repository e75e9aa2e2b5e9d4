// The test binaries' main under ctest's verdict rule for discovered tests:
// skipped when the output contains "[  SKIPPED ]" (whatever the exit status),
// else passed when the exit status is 0, else failed. A failed suite set-up
// must come out failed, a skip on purpose stays a skip.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <ostream>
#include <regex>
#include <string>

namespace {

struct ProbeRun {
    int status = -1;
    std::string output;
};

ProbeRun Probe(const std::string& filter) {
    std::string command =
        std::string("'") + SHELL_TEST_MAIN_PROBE + "' --gtest_filter='" + filter + "' 2>&1";
    ProbeRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
    int raw = ::pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return run;
}

std::string CtestVerdict(const ProbeRun& run) {
    if (std::regex_search(run.output, std::regex(R"(\[  SKIPPED \])"))) return "skipped";
    return run.status == 0 ? "passed" : "failed";
}

struct Row {
    std::string filter;
    std::string verdict;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.filter;
}

// The probe's output in a failure message, without the text that would make
// ctest take this test for a skipped one.
std::string Quoted(std::string output) {
    for (size_t at; (at = output.find("[  SKIPPED ]")) != std::string::npos;)
        output.replace(at, 12, "[ (skipped) ]");
    return output;
}

class TestMainTest : public ::testing::TestWithParam<Row> {};

TEST_P(TestMainTest, CtestSeesTheRunAsItWas) {
    ProbeRun run = Probe(GetParam().filter);
    EXPECT_EQ(CtestVerdict(run), GetParam().verdict) << Quoted(run.output);
    if (GetParam().verdict == "failed") {
        EXPECT_NE(run.output.find("set-up failed"), std::string::npos) << Quoted(run.output);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TestMainTest,
    ::testing::Values(Row{"ThrowingSetUp.*", "failed"}, Row{"FailingSetUp.*", "failed"},
                      Row{"Passes.*:FailingSetUp.*", "failed"},
                      Row{"SkipsOnPurpose.*", "skipped"}, Row{"Passes.*", "passed"},
                      Row{"Passes.*:SkipsOnPurpose.*", "skipped"}),
    [](const auto& info) {
        std::string name;
        for (char c : info.param.filter)
            if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        return name;
    });

}  // namespace
