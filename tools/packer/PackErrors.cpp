#include "packer/PackErrors.h"

#include <cerrno>
#include <cstring>
#include <regex>

#include "packer/Packer.h"

namespace packer {

std::pair<size_t, size_t> LineAndColumn(std::string_view text, size_t offset) {
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            ++column;  // columns count characters, not the bytes of one
        }
    }
    return {line, column};
}

void FailJson(const std::filesystem::path& file, std::string_view text,
              const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
    static const std::regex tag(R"(^\[json\.exception\.[a-z_]+\.[0-9]+\] )");
    static const std::regex where(R"(^parse error( at line [0-9]+, column [0-9]+)?: )");
    std::string message = std::regex_replace(e.what(), tag, "");
    message = std::regex_replace(message, where, "");
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
        // `byte` is the count of bytes read, the last one being the one at fault.
        size_t at = parse->byte > 0 ? parse->byte - 1 : 0;
        auto [line, column] = LineAndColumn(text, at);
        throw PackError(file.string() + ":" + std::to_string(line) + ":" + std::to_string(column),
                        "not valid JSON: " + message);
    }
    throw PackError(file.string(), message);
}

std::string SystemError() {
    return std::strerror(errno);
}

}  // namespace packer
