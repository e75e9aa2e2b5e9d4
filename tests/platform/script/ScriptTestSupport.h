// Shared by the script runtime suites: images from source, and an engine with
// a log capture and a runtime of its own per test.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"
#include "platform/script/BuiltinLibraries.h"
#include "platform/script/ModuleImage.h"
#include "platform/script/ScriptRuntime.h"

namespace scripttest {

inline std::vector<uint8_t> HotImage(std::string name, std::string code,
                                     std::string version = "1.0.0") {
    plat::script::ModuleImage img;
    img.name = std::move(name);
    img.kind = plat::script::ModuleKind::HotUpdate;
    img.version = std::move(version);
    img.code = std::move(code);
    return img.Encode();
}

inline std::vector<uint8_t> LibraryImage(std::string name, std::string code,
                                         std::string metadata = "") {
    plat::script::ModuleImage img;
    img.name = std::move(name);
    img.kind = plat::script::ModuleKind::Library;
    img.version = "1.0.0";
    img.code = std::move(code);
    img.metadata = std::move(metadata);
    return img.Encode();
}

// An image written field by field, so a test can put any value anywhere
// (with a correct checksum).
inline std::vector<uint8_t> RawImage(uint16_t format, uint8_t kind, uint8_t flags,
                                     const std::string& name, const std::string& code) {
    std::vector<uint8_t> b = {
        'K',  'V',  'M', 'I', static_cast<uint8_t>(format), static_cast<uint8_t>(format >> 8),
        kind, flags};
    auto u16 = [&](size_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&](size_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u16(name.size());
    b.insert(b.end(), name.begin(), name.end());
    u16(0);
    u32(code.size());
    b.insert(b.end(), code.begin(), code.end());
    u32(0);
    uint64_t sum = plat::script::Fnv1a64(b.data(), b.size());
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(sum >> (8 * i)));
    return b;
}

inline std::string BuiltinCode(std::string_view name) {
    for (const auto& lib : plat::script::BuiltinLibraries())
        if (lib.name == name) return std::string(lib.code);
    ADD_FAILURE() << "no built-in library " << name;
    return {};
}

class ScriptTest : public ::testing::Test {
protected:
    ScriptTest() : runtime(std::make_unique<plat::script::ScriptRuntime>()) {}

    // Loads a hot-update module from source; fails the test on a script error.
    // The test bindings live in Shell.Test; the prefix keeps line numbers as written.
    std::shared_ptr<plat::script::ModuleHandle> Load(const std::string& name,
                                                     const std::string& code) {
        try {
            return runtime->LoadModule(HotImage(name, "local Test = Shell.Test; " + code));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            return nullptr;
        }
    }

    bool LogHas(std::string_view fragment) { return log->ContainsSubstring(fragment); }

    plat::engine::Engine engine;
    plat::engine::ScopedLogCapture log;
    std::unique_ptr<plat::script::ScriptRuntime> runtime;
};

}  // namespace scripttest
