// Usage errors, --help and --version as every tool answers them: exit status 2
// with the unknown option named and the nearest one offered, never the parser
// library's own codes; numbers out of range with their real bounds.
#include "cli/ToolCli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

using namespace std::chrono_literals;

TEST(ToolCliNearest, OffersOnlyPlausibleTypos) {
    std::vector<std::string> names = {"--source", "--out", "--settings", "--key", "--key-file"};
    struct Case {
        const char* given;
        std::optional<std::string> expected;
    } cases[] = {
        {"--sorce", "--source"}, {"--souce", "--source"}, {"--ot", "--out"},
        {"--setings", "--settings"}, {"--keyfile", "--key-file"}, {"--frobnicate", std::nullopt},
        {"-x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(toolcli::Nearest(c.given, names), c.expected) << c.given;
}

// Runs a small app like the tools' own, with stdout and stderr captured.
struct ParseRun {
    std::optional<int> status;
    std::string out, err;
};
ParseRun ParseLikeATool(std::vector<std::string> args) {
    CLI::App app{"a tool"};
    app.require_subcommand(1);
    auto* pack = app.add_subcommand("pack", "pack");
    std::string source;
    int port = 0;
    double timeout = 0;
    pack->add_option("--source", source, "src")->required();
    pack->add_option("--port", port, "port")->check(toolcli::IntegerRange(0, 65535));
    pack->add_option("--timeout", timeout, "t")->check(toolcli::AtLeast(0, "0: no limit"));
    app.add_subcommand("inspect", "inspect");
    toolcli::AddVersionFlag(app, "tool");
    args.insert(args.begin(), "tool");
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    auto* oldOut = std::cout.rdbuf(out.rdbuf());
    auto* oldErr = std::cerr.rdbuf(err.rdbuf());
    ParseRun r;
    r.status = toolcli::Parse(app, int(argv.size()), argv.data(), "tool");
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    r.out = out.str();
    r.err = err.str();
    return r;
}

TEST(ToolCliParse, StatusAndMessageOfEachKindOfCommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> status;
        std::string says;  // on stderr for 2, on stdout for 0
    } cases[] = {
        {{"pack", "--source", "s"}, std::nullopt, ""},
        {{"--version"}, 0, "tool " + std::string(toolcli::ToolsVersion())},
        {{"--help"}, 0, "Usage:"},
        {{"pack", "--sorce", "s"}, 2, "unknown option '--sorce' (did you mean '--source'?)"},
        // The misspelt option explains the missing one, so it is what is named.
        {{"pack", "--sorce=s"}, 2, "unknown option '--sorce' (did you mean '--source'?)"},
        {{"pakc"}, 2, "unknown command 'pakc' (did you mean 'pack'?)"},
        {{"pack", "--source", "s", "--zzzzzz"}, 2, "unknown option '--zzzzzz'\n"},
        {{"pack"}, 2, "--source is required"},
        {{"pack", "--source", "s", "--port", "70000"}, 2,
         "--port: 70000 is out of range, it must be 0 to 65535"},
        {{"pack", "--source", "s", "--port", "99999999999999999999"}, 2, "must be 0 to 65535"},
        {{"pack", "--source", "s", "--timeout", "-1"}, 2,
         "--timeout: -1 is out of range, it must be 0 or more (0: no limit)"},
        {{"pack", "--source", "s", "--timeout", "soon"}, 2, "\"soon\" is not a number"},
    };
    for (const auto& c : cases) {
        ParseRun r = ParseLikeATool(c.args);
        std::string where = c.args.empty() ? "" : c.args.back();
        EXPECT_EQ(r.status, c.status) << where << "\n" << r.err;
        if (c.status == 2) {
            EXPECT_EQ(r.err.rfind("tool: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("--help' for the options"), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty());
        } else if (c.status == 0) {
            EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        }
    }
}

// The real binaries follow the same conventions.
TEST(ToolBinaries, VersionAndUsageErrors) {
    const std::string bin = SHELL_BINARY_DIR;
    struct Tool {
        std::string path, name, typo, meant;
    } tools[] = {
        {bin + "/player/shell_player", "shell_player", "--verbos", "--verbose"},
        {bin + "/tools/packer/shell_packer", "shell_packer", "pakc", "pack"},
        {bin + "/tools/modimage/shell_modimage", "shell_modimage", "bulid", "build"},
    };
    for (const auto& t : tools) {
        e2e::ChildProcess version({t.path, "--version"});
        EXPECT_EQ(version.Wait(60s), 0) << t.name;
        EXPECT_EQ(version.StdoutText(), t.name + " " + std::string(toolcli::ToolsVersion()) + "\n");

        e2e::ChildProcess typo({t.path, t.typo});
        EXPECT_EQ(typo.Wait(60s), 2) << t.name << "\n" << typo.Transcript();
        std::string err = typo.StderrText();
        EXPECT_NE(err.find(t.name + ": "), std::string::npos) << err;
        EXPECT_NE(err.find("'" + t.typo + "' (did you mean '" + t.meant + "'?)"), std::string::npos)
            << err;
        EXPECT_TRUE(typo.StdoutText().empty()) << typo.StdoutText();
    }
}

}  // namespace
