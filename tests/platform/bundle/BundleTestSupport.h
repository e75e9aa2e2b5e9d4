// Shared by the bundle suites: temporary folders, a test key, small content.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/engine/Files.h"
#include "platform/engine/ObjectTemplate.h"

namespace bundle_test {

// A fresh folder under the system temp dir, removed with the object.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string, and tmpl
        // holds the real folder name only after the call.
        std::string tmpl = (std::filesystem::temp_directory_path() / "bundle-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still uses it. Declaring these also
    // leaves the class without a move.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Keys are made up per run; nothing here is a real key.
inline std::string MakeKey(uint64_t seed) {
    static const char* alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The generator's sequence is fixed by the C++ standard, so a seed names one key on every
    // platform, and tests can ask for "key 34" twice.
    std::mt19937_64 rng(seed);
    std::string key;
    for (int i = 0; i < 16; ++i) key += alphabet[rng() % 62];
    return key;
}

// A file that cannot be opened yields empty bytes, not an error.
inline plat::engine::Bytes ReadBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return plat::engine::Bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& file, const plat::engine::Bytes& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A literal passed here ends at its first zero byte, because string_view measures it like a C
// string.
inline plat::engine::Bytes AsBytes(std::string_view s) {
    return plat::engine::Bytes(s.begin(), s.end());
}

inline plat::engine::ObjectTemplate Obj(std::string name, bool active = true) {
    plat::engine::ObjectTemplate t;
    t.name = std::move(name);
    t.active = active;
    return t;
}

// An object tree that uses every kind of field value.
inline plat::engine::ObjectTemplate SampleTemplate(std::string name = "Entry") {
    using namespace plat::engine;
    ObjectTemplate panel{"Panel", false, {{"TextLabel", {{"text", std::string("hello")}}}}, {}};
    ObjectTemplate button{"Button", true, {{"Button", {}}}, {}};
    // Must come before root is built, since {panel} copies the panel together with the children it
    // has by then.
    panel.children.push_back(button);
    ObjectTemplate root{std::move(name), true, {}, {panel}};
    // 0.25 is exact in binary, so it compares equal after a round trip, and the path names the
    // button that really sits below this root.
    root.components.push_back({"Hot.Entry",
                               {{"speed", int64_t{-3}},
                                {"ratio", 0.25},
                                {"title", std::string("Start \"now\"")},
                                {"on", true},
                                {"target", ObjectPath{"Panel/Button"}}}});
    return root;
}

inline std::string JarUrl(const std::filesystem::path& package, const std::string& entry) {
    return "jar:file://" + package.string() + "!/" + entry;
}

}  // namespace bundle_test
