// Command-line conventions shared by the player and the tools, so they behave
// alike: `--version`, `--help` with status 0, and a usage error as one message
// naming what was wrong (an unknown option with the nearest known one), a hint
// to `--help`, and exit status 2 — never the parser library's internal codes.
#pragma once
#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toolcli {

inline constexpr int kExitUsage = 2;

// The version every tool of this build prints ("1.0.2").
std::string_view ToolsVersion();

// Adds `--version` ("<tool> <version>") to `app`.
void AddVersionFlag(CLI::App& app, std::string_view tool);

// Parses the command line. Nothing: go on with the parsed options. A value: the
// exit status, after the text for it has been printed (help and version on
// stdout with 0, a usage error on stderr with kExitUsage).
std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv,
                         std::string_view tool);

// The candidate closest to `given` by edit distance, when it is close enough to
// be a plausible typo; nothing otherwise.
std::optional<std::string> Nearest(std::string_view given,
                                   const std::vector<std::string>& candidates);

// A validator for a whole number in [low, high], whose message names the real
// bounds ("--port: 70000 is out of range, it must be 0 to 65535").
CLI::Validator IntegerRange(long long low, long long high);
// A validator for a number that must be `low` or more ("must be 0 or more").
CLI::Validator AtLeast(double low, std::string_view note = {});

// The first of `candidates` (paths relative to `exeDir`) that exists, else the
// first one. A tool's default files follow the tool: in an installed tree
// (bin/ beside share/startup-shell/) first, then in the build tree, so a moved
// prefix keeps working.
std::string ResolveBesideExecutable(const std::filesystem::path& exeDir,
                                    const std::vector<std::string>& candidates);

// The directory of the running executable (argv0 when the system cannot say).
std::filesystem::path ExecutableDirectory(const char* argv0);

}  // namespace toolcli
