/*
 * Builds the text that what() returns for a script failure and keeps its parts for separate
 * access.
 */
#include "platform/script/ScriptError.h"

namespace plat::script {

namespace {
std::string Compose(const std::string& module, const std::string& message,
                    const std::string& traceback, const std::string& where) {
    std::string s =
        "Script error in " + (module.empty() ? std::string("<unknown module>") : module);
    if (!where.empty()) s += " (" + where + ")";
    s += ": " + message;
    if (!traceback.empty()) s += "\n" + traceback;
    return s;
}
}  // namespace

// The base class is initialised before the members, so Compose reads the arguments while they are
// still intact; the moves come after.
ScriptError::ScriptError(std::string module, std::string message, std::string traceback,
                         std::string where)
    : std::runtime_error(Compose(module, message, traceback, where)),
      module_(std::move(module)),
      message_(std::move(message)),
      traceback_(std::move(traceback)),
      where_(std::move(where)) {}

}  // namespace plat::script
