/*
 * Holds preferences as text in a sorted map, loaded from a JSON file at construction and written
 * back whole after each change. Numbers are kept as decimal text and parsed again by GetInt, so
 * both kinds of getter work on the same stored value. An empty path_ marks a store that lives in
 * memory only, and Save then does nothing.
 */
#include "platform/engine/Preferences.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "platform/engine/Files.h"
#include "platform/engine/Log.h"

namespace plat::engine {

Preferences::Preferences(std::string directory) {
    if (directory.empty()) return;
    path_ = directory + "/" + std::string(kFileName);
    if (!FileExists(path_)) return;
    try {
        auto doc = nlohmann::json::parse(ReadFileText(path_));
        // Lands in the catch below, so valid JSON of another shape, such as an array, is treated
        // like a parse failure.
        if (!doc.is_object()) throw std::runtime_error("not a JSON object");
        for (auto& [key, value] : doc.items()) {
            if (value.is_string())
                values_[key] = value.get<std::string>();
            else if (value.is_number_integer())
                values_[key] = std::to_string(value.get<long long>());
            else
                values_[key] = value.dump();
        }
    } catch (const std::exception& e) {
        // A torn or foreign file must not stop the app; it is replaced on the next save.
        values_.clear();
        Log::Error("Preferences file " + path_ + " is unreadable (" + e.what() +
                   "); starting with no preferences");
    }
}

bool Preferences::HasKey(std::string_view key) const {
    return values_.find(key) != values_.end();
}

std::string Preferences::GetString(std::string_view key, std::string_view fallback) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string(fallback) : it->second;
}

int Preferences::GetInt(std::string_view key, int fallback) const {
    auto it = values_.find(key);
    if (it == values_.end()) return fallback;
    int value = 0;
    const std::string& s = it->second;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be a number that fits an int: "12" gives 12, while "12px", "" and
    // "3000000000" give the fallback.
    if (ec != std::errc() || end != s.data() + s.size()) return fallback;
    return value;
}

void Preferences::SetString(std::string_view key, std::string_view value) {
    values_[std::string(key)] = std::string(value);
    Save();
}

void Preferences::SetInt(std::string_view key, int value) {
    values_[std::string(key)] = std::to_string(value);
    Save();
}

void Preferences::DeleteKey(std::string_view key) {
    auto it = values_.find(key);
    // A missing key returns early, so the file is not rewritten for nothing.
    if (it == values_.end()) return;
    values_.erase(it);
    Save();
}

void Preferences::Save() const {
    if (path_.empty()) return;
    nlohmann::json doc = nlohmann::json::object();
    // Values are written as JSON strings, so a number 5 read from the file goes back as "5".
    for (const auto& [key, value] : values_) doc[key] = value;
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw out of
    // the setter.
    std::string text = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string error;
    // A failed save is only logged. The new value stays in memory, and the next save tries again
    // with the full map.
    if (!WriteFileAtomic(path_, text, &error))
        Log::Error("Saving preferences to " + path_ + " failed: " + error);
}

}  // namespace plat::engine
