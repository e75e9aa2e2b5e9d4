// The packer's failure messages in the forms editors and CI read: a JSON
// syntax error as "<file>:<line>:<column>: error: <what>" without the JSON
// library's own tags, and I/O failures with the system's reason.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace packer {

// Throws PackError for `e`, met while parsing `text` read from `file`.
[[noreturn]] void FailJson(const std::filesystem::path& file, std::string_view text,
                           const nlohmann::json::exception& e);

// Line and column (both from 1) of the byte at `offset` (from 0) in `text`.
std::pair<size_t, size_t> LineAndColumn(std::string_view text, size_t offset);

// The system's text for the current errno ("No such file or directory").
std::string SystemError();

}  // namespace packer
