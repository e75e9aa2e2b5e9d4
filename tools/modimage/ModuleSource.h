// Lua sources as module images: the checks and names the module-image tool and
// the packer share, so a source is refused alike by both.
#pragma once
#include <stdexcept>
#include <string>

#include "platform/script/ModuleImage.h"

namespace plat::script {
class ScriptRuntime;
}

namespace modimage {

// A source that does not compile. `location` is "<file>:<line>" when the
// compiler named a line (else the file), `message` the compiler's text;
// what() reads as compilers write it: "<file>:<line>: error: <message>".
class SourceError : public std::runtime_error {
public:
    SourceError(std::string location, std::string message, bool hasLine);
    const std::string& location() const { return location_; }
    const std::string& message() const { return message_; }
    bool hasLine() const { return hasLine_; }

private:
    std::string location_, message_;
    bool hasLine_;
};

// Compiles `code` without running it; `file` names it in the error. Throws SourceError.
void CheckSource(plat::script::ScriptRuntime& runtime, const std::string& file,
                 const std::string& code);

// "<name>.dll" from a name with or without ".dll"; throws std::invalid_argument
// ("invalid module name '...'") for a name that is no plain module file name.
std::string ModuleName(std::string name);

// The hot-update image of the Lua source `code` (read from `file`), compiled to
// check it, under the module name of `name` at `version`. Throws SourceError or
// std::invalid_argument.
plat::script::ModuleImage HotModuleFromSource(plat::script::ScriptRuntime& runtime,
                                              const std::string& file, std::string code,
                                              const std::string& name, std::string version);

}  // namespace modimage
