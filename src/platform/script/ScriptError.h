// A failure of script code (syntax or runtime), with the module it belongs to
// and the script's stack traceback.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// One line for a person from the text a script error is logged with (what() of a
// ScriptError): "<file>:<line>: <message> (<where>)", the position taken from the
// first script frame of the traceback when the message has none (an error raised
// with level 0, or with a table), and the message's own line breaks turned into
// spaces. Nothing when `logged` is no script error.
std::optional<std::string> ScriptErrorLine(std::string_view logged);

// Raised when the Lua state reports an error outside any protected call; the
// runtime turns Lua's panic into this exception instead of aborting.
class ScriptPanic : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace plat::script
