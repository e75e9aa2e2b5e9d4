// Key-value preferences persisted as one file in the persistent directory.
// Every Set* saves atomically (temporary file + rename), so a crash keeps the
// old file or the new one.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plat::engine {

class Preferences {
  public:
    // `directory` empty: in memory only.
    explicit Preferences(std::string directory);
    static constexpr std::string_view kFileName = "preferences.json";

    bool HasKey(std::string_view key) const;
    std::string GetString(std::string_view key, std::string_view fallback = "") const;
    int GetInt(std::string_view key, int fallback = 0) const;
    void SetString(std::string_view key, std::string_view value);
    void SetInt(std::string_view key, int value);
    void DeleteKey(std::string_view key);
    void Save() const;

  private:
    std::string path_;
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace plat::engine
