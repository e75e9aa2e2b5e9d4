// shell_player: the start-up shell's launch on a workstation.
#include <cstdio>
#include <cstdlib>

#include "Player.h"
#include "PlayerOptions.h"

int main(int argc, char** argv) {
    auto parsed = player::ParseCommandLine(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    int status = player::RunPlayer(*parsed.options);
    std::fflush(nullptr);
    // The in-process JVM keeps threads of its own that may still call in while
    // static objects are destroyed; leave without running those destructors.
    std::_Exit(status);
}
