// The log facade of the launch, versioning, bundles, hot-update and net code.
// Every call first tests EnableLog (a name for the process BaseContext's switch):
// while it is false (the start value) the call returns at once and nothing reaches
// the engine log, errors included.
// While true, the message goes to the engine log unchanged (no prefix, no time
// stamp, no level filter of its own). The bridge code logs to the engine
// directly and is not gated by this switch.
#pragma once
#include <string_view>

#include "base/BaseContext.h"

namespace plat::engine {
class GameObject;
}

namespace Game {

struct Debug {
    Debug() = delete;

    static inline bool& EnableLog = BaseContext::Process().enableLog;

    static void Log(std::string_view message);         // information entry
    static void LogWarning(std::string_view message);  // warning entry
    static void LogError(std::string_view message);    // error entry
    // Error entry that refers to `context` (may be null).
    static void LogError(std::string_view message, const plat::engine::GameObject* context);

    // The same calls made by the game's code: entries marked as the game's own, so a
    // host can show them apart from the shell's.
    static void GameLog(std::string_view message);
    static void GameLogWarning(std::string_view message);
    static void GameLogError(std::string_view message,
                             const plat::engine::GameObject* context = nullptr);
};

}  // namespace Game
