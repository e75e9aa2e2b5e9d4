/*
 * Turns the command line into a PlayerOptions value or into an exit code with the message already
 * printed. ParseCommandLine first sets the defaults that depend on where the executable lies, lets
 * CLI11 fill the options, then checks and translates the values that were parsed into local
 * strings. The options are handed over only at its very end, so a caller that finds none must exit
 * with the code beside them. PagesOnServer is separate from the parsing: it moves a page address
 * onto another server by string work alone.
 */
#include "PlayerOptions.h"

#include <iostream>
#include <system_error>

#include "cli/ToolCli.h"

namespace player {

namespace {

// This text repeats the keys and exit statuses that are defined elsewhere (screen::Targets,
// Player.h), so a change there has to be made here by hand.
constexpr const char* kFooter = R"(
The player runs the whole launch of the app on this machine: consent, remote flags,
version check against the update server, download of changed content into --data,
loading of the hot-update code and the hand-over to it.

Where a display is (DISPLAY), the loading screen is also drawn in a window, whose
buttons, links and checkbox take clicks (--view terminal: no window).
On a terminal it draws the loading screen; keys act on the screen's buttons:
  r  retry (network-error panel)      l  log in (login panel)
  a  toggle the agreement checkbox    y / n  agree / decline (notice panel)
  p  privacy policy                   u  user agreement
  q  stop the player
Without a terminal it prints one plain line per change and reads the same keys from
stdin ("r" presses retry). When the launch fails and no key can come (stdin at its
end, or --exit-on-error), it ends with status 1 and the cause.
NO_COLOR (set, not empty) or TERM=dumb: no colours; TERM=dumb also plain lines.

Exit status: the game's own when it quits the app (0 for the demo; a refused consent
is a quit with 0), 1 when the launch cannot go on, 2 for a bad command line, 130 when
stopped (q, Ctrl-C, SIGTERM).
Logs: <data>/player.log (the shell, the engine and the Java side; with time stamps).)";

}  // namespace

// Works on plain strings and does not validate either address. A `pagesBase` without a scheme is
// taken as a path from its first character.
std::string PagesOnServer(const std::string& pagesBase, const std::string& server) {
    std::string path = pagesBase;
    if (size_t scheme = pagesBase.find("://"); scheme != std::string::npos) {
        size_t slash = pagesBase.find('/', scheme + 3);
        // An address that ends after its host has no path, so the result is then the server alone.
        path = slash == std::string::npos ? "" : pagesBase.substr(slash);
    }
    std::string base = server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // A bare "pages" becomes "/pages"; without this it would run into the port number.
    if (!path.empty() && path.front() != '/') path.insert(0, "/");
    return base + path;
}

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
    PlayerOptions o;
    // argc may be 0, in which case argv[0] must not be used as a name.
    const auto exeDir = ExecutableDirectory(argc > 0 ? argv[0] : nullptr);
    // Both defaults must be in place before the options are registered below: capture_default_str
    // copies the value the variable holds at that moment into the help text.
    o.javaJar = ResolveBesideExecutable(exeDir, {SHELL_PLAYER_JAVA_JAR_INSTALLED, SHELL_PLAYER_JAVA_JAR_BUILT});
    o.settingsFile =
        ResolveBesideExecutable(exeDir, {SHELL_PLAYER_SETTINGS_INSTALLED, SHELL_PLAYER_SETTINGS_BUILT});
    CLI::App app{"shell_player: runs the launch of the start-up shell on the desktop"};
    app.footer(kFooter);
    // These values are parsed into locals because they are checked or translated after parsing;
    // `view` starts as "auto" so that the help shows it as the default.
    std::string server, consent, view = "auto", log;
    app.add_option("--package", o.package, "the app package (zip file with assets/)")->required();
    app.add_option("--data", o.data, "the app's persistent data directory (created if missing)")
        ->required();
    app.add_option("--server", server,
                   "base URL of the update server, e.g. http://127.0.0.1:8470 (default: the "
                   "build settings)");
    // The file check runs during parsing, so a wrong path is reported before the launch begins.
    app.add_option("--list-key", o.listKey,
                   "Ed25519 public key (PEM) the content lists must be signed with (default: "
                   "the build settings' ListPublicKey; none: lists are used unsigned)")
        ->check(CLI::ExistingFile);
    app.add_option("--answer-key", o.answerKey,
                   "Ed25519 public key (PEM) the update server's answers must be signed with "
                   "(default: the build settings' AnswerPublicKey; none: answers are taken "
                   "unsigned)")
        ->check(CLI::ExistingFile);
    app.add_option("--consent", consent,
                   "answer of the consent dialog: agree, refuse or ask (default: the Java "
                   "side's own setting, else agree)")
        ->check(CLI::IsMember({"agree", "refuse", "ask"}));
    app.add_option("--java-jar", o.javaJar, "the desktop Java side jar")->capture_default_str();
    app.add_option("--settings", o.settingsFile, "the settings file the Java side reads")
        ->capture_default_str();
    app.add_option("--timeout", o.timeoutSeconds,
                   "give up (status 1) when the game has not quit after this many seconds")
        ->check(toolcli::AtLeast(0, "0: no limit"));
    app.add_flag("--exit-on-error", o.exitOnError,
                 "end with status 1 and the cause when the launch fails, instead of waiting "
                 "for the retry key (also the behaviour when standard input is closed)");
    app.add_option("--view", view,
                   "where the loading screen is shown: auto (a window too where a display is), "
                   "window, terminal")
        ->check(CLI::IsMember({"auto", "window", "terminal"}))
        ->capture_default_str();
    app.add_option("--screenshot", o.screenshot,
                   "write the window's picture as a PNG file when the launch ends");
    app.add_option("--screenshots", o.screenshotsDir,
                   "write one PNG file per change of the screen into this directory "
                   "(screen-0001.png, ...; created if missing)");
    app.add_option("--log", log,
                   "log lines on the console too: game (only the game's own lines), all (also "
                   "the shell's, the engine's and the Java side's; as --verbose)")
        ->check(CLI::IsMember({"game", "all"}));
    app.add_flag("-q,--quiet", o.quiet,
                 "no story of the launch and no loading screen on the console: only errors, "
                 "the game's own output and the log lines --log asks for");
    app.add_flag("--json", o.json,
                 "end with one JSON line on standard output saying how the run ended (status, "
                 "result, error, cause, resource version); implies --quiet");
    app.add_flag("--verbose,-v", o.verbose,
                 "the shell's, the engine's and the Java side's log lines on the console too");
    toolcli::AddVersionFlag(app, "shell_player");

    ParsedCommandLine result;
    // A status here means that the run ends now, for --help as well as for an error. `options`
    // stays empty, which is how the caller can tell.
    if (auto status = toolcli::Parse(app, argc, argv, "shell_player")) {
        result.exitCode = *status;
        return result;
    }
    // An empty value counts as not given and leaves o.server unset.
    if (!server.empty()) {
        while (server.size() > 1 && server.back() == '/') server.pop_back();
        if (server.rfind("http://", 0) != 0 && server.rfind("https://", 0) != 0) {
            std::cerr << "shell_player: --server must be an http:// or https:// URL, not \""
                      << server << "\"\n";
            // The same number as kExitUsage in Player.h; the two have to stay equal.
            result.exitCode = 2;
            return result;
        }
        o.server = server;
    }
    // Left unset when absent, so that the Java side's own setting can decide.
    if (!consent.empty()) o.consent = consent;
    // Only ever switches verbose on: a plain assignment would undo --verbose when --log is
    // missing.
    if (log == "all") o.verbose = true;
    o.gameLog = log == "game";
    if (o.json) o.quiet = true;
    // IsMember has let through just three words, so whatever is left here is "auto".
    o.view = view == "window" ? ScreenView::Window
             : view == "terminal" ? ScreenView::Terminal
                                  : ScreenView::Auto;
    // Only an explicit "terminal" is refused. With "auto" it is not known here whether a window
    // will open, so that case passes.
    if (o.view == ScreenView::Terminal && (o.screenshot || o.screenshotsDir)) {
        std::cerr << "shell_player: --screenshot and --screenshots need the window, not --view "
                     "terminal\n";
        result.exitCode = 2;
        return result;
    }
    // The one place where options are set; each earlier return leaves them empty.
    result.options = std::move(o);
    return result;
}

}  // namespace player
