// The desktop player: hosts the engine at the target frame rate, starts the
// JVM with the desktop Java side, loads the launcher scene and runs the launch
// until the game quits, the launch cannot go on, or the user stops it.
#pragma once
#include "PlayerOptions.h"

namespace player {

// Exit statuses of the player.
inline constexpr int kExitQuit = 0;       // the game quit (a refused consent is a quit)
inline constexpr int kExitFailed = 1;     // the launch cannot go on
inline constexpr int kExitUsage = 2;      // bad command line
inline constexpr int kExitStopped = 130;  // q, Ctrl-C or SIGTERM

// Runs one launch; returns the exit status. Prints its last line itself.
int RunPlayer(const PlayerOptions& options);

}  // namespace player
