// The player's command line.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/ToolCli.h"

namespace player {

// Where the loading screen is shown: a window beside the terminal view where a
// display is (auto), always a window (window), only the terminal (terminal).
enum class ScreenView { Auto, Window, Terminal };

struct PlayerOptions {
    std::string package;                 // the app package (a zip with assets/ inside)
    std::string data;                    // the app's persistent directory
    std::optional<std::string> server;   // base URL of the update server (scheme://host:port)
    std::optional<std::string> listKey;  // public key file the content lists must be signed with
    std::optional<std::string> answerKey;  // public key file the update server's answers must be signed with
    std::optional<std::string> consent;  // agree | refuse | ask; absent: the Java side decides
    std::string javaJar;                 // the desktop Java side
    std::string settingsFile;            // the build settings the Java side reads
    double timeoutSeconds = 0;           // 0: no limit
    bool verbose = false;                // every log line on the console (--log all)
    bool gameLog = false;                // the game's own log lines on the console (--log game)
    bool quiet = false;                  // no story and no loading screen on the console
    bool json = false;                   // one JSON line on stdout says how the run ended
    bool exitOnError = false;            // fail instead of waiting for the retry key
    ScreenView view = ScreenView::Auto;
    std::optional<std::string> screenshot;      // PNG of the screen when the launch ends
    std::optional<std::string> screenshotsDir;  // one PNG per change of the screen
};

// What parsing decided: run with the options, or exit at once with `exitCode`
// (--help, a usage error; the text is already printed).
struct ParsedCommandLine {
    std::optional<PlayerOptions> options;
    int exitCode = 0;
};

ParsedCommandLine ParseCommandLine(int argc, char** argv);

// `pagesBase` moved onto the scheme, host and port of `server`, its path kept:
// the pages of a player sent to another server are that server's
// ("http://h:8470/pages", "http://127.0.0.1:4000" -> "http://127.0.0.1:4000/pages").
std::string PagesOnServer(const std::string& pagesBase, const std::string& server);

// The defaults of --java-jar and --settings follow the player, in an installed
// tree (bin/ beside share/startup-shell/) or in the build tree.
using toolcli::ExecutableDirectory;
using toolcli::ResolveBesideExecutable;

}  // namespace player
