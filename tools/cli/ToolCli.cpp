#include "cli/ToolCli.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <sstream>

namespace toolcli {

namespace {

// Levenshtein distance on a single row: before round i, row[j] is the cost of turning the first
// i-1 letters of a into the first j of b. A swap of two letters costs two, so "prot" against
// "port" gives 2.
size_t EditDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the diagonal neighbour of the next column, so it is saved before
            // being overwritten.
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The apps whose options were in play: the top level and every subcommand
// given on the command line (the innermost last).
std::vector<const CLI::App*> AppsInPlay(const CLI::App& app) {
    std::vector<const CLI::App*> apps{&app};
    // The vector grows while it is walked, which is how nested subcommands are reached; an index
    // survives the reallocation that would invalidate an iterator.
    for (size_t i = 0; i < apps.size(); ++i)
        for (const CLI::App* sub : apps[i]->get_subcommands({}))
            if (sub->parsed()) apps.push_back(sub);
    return apps;
}

std::vector<std::string> OptionNames(const std::vector<const CLI::App*>& apps) {
    std::vector<std::string> names;
    for (const CLI::App* a : apps)
        for (const CLI::Option* o : a->get_options()) {
            // The parser stores names without dashes; they are put back so the names compare with
            // the word as typed.
            for (const auto& l : o->get_lnames()) names.push_back("--" + l);
            for (const auto& s : o->get_snames()) names.push_back("-" + s);
        }
    return names;
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

// The words after "not expected:" in the parser's message for extra arguments.
std::vector<std::string> UnexpectedWords(const std::string& message) {
    std::vector<std::string> words;
    auto colon = message.find("expected:");
    if (colon == std::string::npos) return words;
    // 9 is the length of "expected:", so reading starts at the first word after it.
    std::istringstream in(message.substr(colon + 9));
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string CommandPath(const std::vector<const CLI::App*>& apps, std::string_view tool) {
    std::string path(tool);
    // Starts at 1 because entry 0 is the top-level app, already named by tool.
    for (size_t i = 1; i < apps.size(); ++i) path += " " + apps[i]->get_name();
    return path;
}

}  // namespace

std::string_view ToolsVersion() {
    return SHELL_TOOLS_VERSION;
}

void AddVersionFlag(CLI::App& app, std::string_view tool) {
    app.set_version_flag("--version", std::string(tool) + " " + SHELL_TOOLS_VERSION,
                         "print the version and exit");
}

std::optional<std::string> Nearest(std::string_view given,
                                   const std::vector<std::string>& candidates) {
    std::optional<std::string> best;
    size_t bestDistance = 0;
    for (const auto& c : candidates) {
        size_t d = EditDistance(given, c);
        // The strict comparison keeps the earlier candidate on a tie.
        if (!best || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    // A typo changes a few letters; anything further is another word.
    size_t limit = std::max<size_t>(2, given.size() / 3);
    // The limit grows with the word: up to 8 characters allow 2 edits, 9 to 11 allow 3. An empty
    // candidate list also ends here.
    if (!best || bestDistance > limit) return std::nullopt;
    return best;
}

std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv,
                         std::string_view tool) {
    // The help and version exceptions derive from ParseError, so their handlers must stay ahead of
    // the general one, or --help would end as a usage error.
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::cout << tool << " " << SHELL_TOOLS_VERSION << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        auto apps = AppsInPlay(app);
        std::string commandPath = CommandPath(apps, tool);
        std::ostringstream msg;
        // Words the parser could not place: an unknown option explains the other
        // complaints (a required option that was only misspelt), so it comes first.
        auto words = app.remaining(true);
        if (words.empty() && dynamic_cast<const CLI::ExtrasError*>(&e)) words = UnexpectedWords(e.what());
        if (!words.empty()) {
            const std::string& word = words.front();
            // A lone "-" is not treated as an option.
            bool option = word.size() > 1 && word[0] == '-';
            // Cuts off an attached value, so "--prot=80" is looked up as "--prot"; without '=' the
            // whole word stays.
            std::string bare = option ? word.substr(0, word.find('=')) : word;
            std::optional<std::string> near;
            // A stray word counts as a mistyped command only if the app has subcommands and none
            // was recognised; after a valid subcommand it is just an extra argument.
            bool command = !option && apps.size() == 1 && !SubcommandNames(app).empty();
            if (option)
                near = Nearest(bare, OptionNames(apps));
            else if (command)
                near = Nearest(bare, SubcommandNames(app));
            msg << tool << ": "
                << (option ? "unknown option '" : command ? "unknown command '" : "unexpected argument '")
                << bare << "'";
            if (near) msg << " (did you mean '" << *near << "'?)";
        } else {
            msg << tool << ": " << e.what();
        }
        std::cerr << msg.str() << "\nRun '" << commandPath << " --help' for the options.\n";
        return kExitUsage;
    }
}

CLI::Validator IntegerRange(long long low, long long high) {
    std::string bounds = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, bounds](std::string& value) -> std::string {
            long long n = 0;
            // from_chars takes no leading space or '+', and stops at the first character that is
            // not a digit, so "12x" leaves end short of the text and is refused below.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && (n < low || n > high)))
                return value + " is out of range, it must be " + bounds;
            if (ec != std::errc() || end != value.data() + value.size())
                return "\"" + value + "\" is not a whole number (" + bounds + ")";
            return {};
        },
        "INT in " + bounds, "IntegerRange");
}

CLI::Validator AtLeast(double low, std::string_view note) {
    // A stream prints 0 as "0", where std::to_string would give "0.000000".
    std::ostringstream b;
    b << low;
    std::string bound = b.str();
    std::string extra = note.empty() ? std::string() : " (" + std::string(note) + ")";
    return CLI::Validator(
        [low, bound, extra](std::string& value) -> std::string {
            double n = 0;
            try {
                size_t used = 0;
                n = std::stod(value, &used);
                // stod accepts a numeric prefix, so "5x" would pass as 5; the throw lands in the
                // std::exception handler below.
                if (used != value.size()) throw std::invalid_argument(value);
            } catch (const std::out_of_range&) {
                return value + " is too large";
            } catch (const std::exception&) {
                return "\"" + value + "\" is not a number";
            }
            // stod also reads "inf" and "nan", and nan would slip through the comparison below
            // because nan < low is false.
            if (!std::isfinite(n)) return value + " is not a finite number";
            if (n < low) return value + " is out of range, it must be " + bound + " or more" + extra;
            return {};
        },
        "NUMBER >= " + bound, "AtLeast");
}

std::string ResolveBesideExecutable(const std::filesystem::path& exeDir,
                                    const std::vector<std::string>& candidates) {
    if (candidates.empty()) return {};
    for (const auto& c : candidates) {
        auto p = (exeDir / c).lexically_normal();
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) return p.string();
    }
    return (exeDir / candidates.front()).lexically_normal().string();
}

std::filesystem::path ExecutableDirectory(const char* argv0) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) self = std::filesystem::absolute(argv0 ? argv0 : "", ec);
    return self.parent_path();
}

}  // namespace toolcli
