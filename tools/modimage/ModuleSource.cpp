#include "ModuleSource.h"

#include <string_view>

#include "platform/script/ScriptRuntime.h"

namespace modimage {

SourceError::SourceError(std::string location, std::string message, bool hasLine)
    : std::runtime_error(hasLine ? location + ": error: " + message : location + ": " + message),
      location_(std::move(location)),
      message_(std::move(message)),
      hasLine_(hasLine) {}

void CheckSource(plat::script::ScriptRuntime& runtime, const std::string& file,
                 const std::string& code) {
    // The runtime shortens long chunk names, so a short one stands in for the path.
    constexpr std::string_view kChunk = "source";
    auto err = runtime.CheckSyntax(std::string(kChunk), code);
    if (!err) return;
    const std::string& text = *err;
    // "<chunk>:<line>: <message>"
    if (text.rfind(std::string(kChunk) + ":", 0) == 0) {
        size_t colon = text.find(':', kChunk.size() + 1);
        if (colon != std::string::npos && colon + 1 < text.size()) {
            std::string line = text.substr(kChunk.size() + 1, colon - kChunk.size() - 1);
            size_t start = text.find_first_not_of(' ', colon + 1);
            throw SourceError(file + ":" + line, text.substr(start == std::string::npos ? colon + 1 : start),
                              true);
        }
    }
    throw SourceError(file, text, false);
}

std::string ModuleName(std::string name) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dll") != 0) name += ".dll";
    if (!plat::script::ModuleImage::IsValidName(name))
        throw std::invalid_argument("invalid module name '" + name + "'");
    return name;
}

plat::script::ModuleImage HotModuleFromSource(plat::script::ScriptRuntime& runtime,
                                              const std::string& file, std::string code,
                                              const std::string& name, std::string version) {
    plat::script::ModuleImage img;
    img.name = ModuleName(name);
    img.kind = plat::script::ModuleKind::HotUpdate;
    img.version = std::move(version);
    CheckSource(runtime, file, code);
    img.code = std::move(code);
    return img;
}

}  // namespace modimage
