// Takes the process's standard output away from the code the player hosts (the
// Java side, the hot-update code's prints), so it cannot tear the loading screen
// drawn on the terminal.
//
// fd 1 becomes a pipe read by a thread: lines that start with "[java] " are the
// Java side's log and go to the engine log (information level); every other line
// (a question of the Java side, a print of the game's code) is shown to the user
// through the console as it is. The capture lives until the process ends.
#pragma once
#include <memory>

namespace player {

class Console;

class StdoutCapture {
public:
    // Starts the capture; false (stdout left as it was) when fd 1 cannot be replaced.
    static bool Start(std::shared_ptr<Console> console);
};

}  // namespace player
