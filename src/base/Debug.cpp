/*
 * Passes messages to the engine log behind one switch, by two routes: the shell's calls use the
 * log's own level functions, the game's calls go through WriteFromGame with the level as an
 * argument. The switch is read per call, so a change takes effect with the next message.
 */
#include "base/Debug.h"

#include "platform/engine/Log.h"

namespace Game {

// The caller has built the text before the switch is tested, so a caller that joins strings often
// may test EnableLog itself first.
void Debug::Log(std::string_view message) {
    if (!EnableLog) return;
    plat::engine::Log::Info(message);
}

void Debug::LogWarning(std::string_view message) {
    if (!EnableLog) return;
    plat::engine::Log::Warning(message);
}

void Debug::LogError(std::string_view message) {
    if (!EnableLog) return;
    plat::engine::Log::Error(message);
}

void Debug::LogError(std::string_view message, const plat::engine::GameObject* context) {
    if (!EnableLog) return;
    plat::engine::Log::Error(message, context);
}

void Debug::GameLog(std::string_view message) {
    if (!EnableLog) return;
    plat::engine::Log::WriteFromGame(plat::engine::LogLevel::Info, message);
}

void Debug::GameLogWarning(std::string_view message) {
    if (!EnableLog) return;
    plat::engine::Log::WriteFromGame(plat::engine::LogLevel::Warning, message);
}

void Debug::GameLogError(std::string_view message, const plat::engine::GameObject* context) {
    if (!EnableLog) return;
    plat::engine::Log::WriteFromGame(plat::engine::LogLevel::Error, message, context);
}

}  // namespace Game
