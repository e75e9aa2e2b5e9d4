// A failure of script code (syntax or runtime), with the module it belongs to
// and the script's stack traceback.
#pragma once
#include <stdexcept>
#include <string>

namespace plat::script {

class ScriptError : public std::runtime_error {
public:
    // `where` says what the runtime was doing ("loading", "EntryBehaviour.Update", ...).
    ScriptError(std::string module, std::string message, std::string traceback = {},
                std::string where = {});

    const std::string& module() const { return module_; }
    const std::string& message() const { return message_; }
    const std::string& traceback() const { return traceback_; }
    const std::string& where() const { return where_; }

private:
    std::string module_, message_, traceback_, where_;
};

// Raised when the Lua state reports an error outside any protected call; the
// runtime turns Lua's panic into this exception instead of aborting.
class ScriptPanic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace plat::script
