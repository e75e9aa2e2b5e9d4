// The managed-code runtime of the shell: Lua 5.4 in a sandbox.
//
// Code modules arrive as module images (ModuleImage.h). Three library modules
// ("mscorlib.dll", "System.dll", "System.Core.dll") are compiled into the app:
// at start the runtime runs them and records, per exported value, a code
// fingerprint, but it has no metadata for them (their documentation /
// reflection table). Their full images, shipped with the content, supply it:
//
//   LoadMetadataForAOTAssembly(image, mode) checks the image against the
//   compiled module and, on success, attaches the image's metadata table
//   (Shell.Metadata(name)). Consistent: the image's exports must be exactly the
//   compiled ones, each with the same fingerprint. Superset: every compiled
//   export must be in the image with the same fingerprint; the image's extra
//   exports are added to the library table.
//
// LoadModule(image) runs a hot-update module in an environment of its own. The
// component types it declares with Shell.Component(name, def) go into the
// engine's ComponentRegistry, so object templates can name them.
//
// Sandbox: a module sees the safe part of the standard library (no io, no os
// beyond time/clock/date/difftime, no package, no debug beyond traceback, no
// dofile/loadfile, load for text chunks only, string.dump removed), `require`
// for library and hot-update modules only, and `Shell`: the service interface
// bound with binder(). Script errors are ScriptError exceptions (module name
// and traceback) where the caller asked for the work (LoadModule), and error
// log lines where the engine called the script (hooks, callbacks).
//
// Main thread only, except LuaFunction callbacks, which queue themselves.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/script/Binder.h"
#include "platform/script/ModuleImage.h"
#include "platform/script/ScriptError.h"

namespace plat::script {

enum class HomologousImageMode : int32_t { Consistent = 0, SuperSet = 1 };

enum class LoadImageErrorCode : int32_t {
    Success = 0,
    BadImage = 1,          // not a readable image, code that does not run, or not the compiled code
    NotImplemented = 2,    // an image format or feature this runtime does not implement
    NoCompiledModule = 3,  // no compiled-in module of that name
    OnlyCompiledModules = 4,  // the image is not a library module (e.g. hot-update code)
    AlreadySupplemented = 5,  // this module's metadata was already supplied
    InvalidMode = 6,          // mode is neither Consistent nor SuperSet
};

// Names for log lines: "Consistent", "SuperSet"; "Success", "BadImage", ...
// Values outside the enumerations print as their number.
std::string ToString(HomologousImageMode mode);
std::string ToString(LoadImageErrorCode code);

// Bounds on what script code may take. A call from the engine into script code
// (a component hook, a callback, a coroutine step, a module's top level) that
// runs more Lua instructions than `instructionsPerCall` ends with an error;
// script code cannot catch it. An allocation that would take the state past
// `memoryBytes` fails as out of memory. Either way the engine logs the error
// with the module's name and goes on. The defaults are far above what game
// code does in a frame.
struct ScriptLimits {
    size_t memoryBytes = size_t{1} << 30;         // 1 GiB
    uint64_t instructionsPerCall = 500'000'000;   // about a second of plain Lua
};

// What the runtime's script code took so far.
struct ScriptUsage {
    size_t memoryBytes = 0;            // now
    size_t peakMemoryBytes = 0;
    uint64_t peakInstructionsPerCall = 0;  // counted in steps of kInstructionStep
};
inline constexpr int kInstructionStep = 1000;

// What LoadModule hands back; nothing needs to keep it.
struct ModuleHandle {
    std::string name;
    std::string version;
    std::vector<std::string> componentTypes;  // types the module declared while loading
};

class ScriptRuntime {
public:
    ScriptRuntime();
    ~ScriptRuntime();  // unregisters the component types of its modules
    ScriptRuntime(const ScriptRuntime&) = delete;
    ScriptRuntime& operator=(const ScriptRuntime&) = delete;

    // The runtime of the process, created on first use and kept until ResetCurrent.
    static ScriptRuntime& Current();
    // Drops the process runtime (tests; a later Current() creates a fresh one).
    static void ResetCurrent();

    LoadImageErrorCode LoadMetadataForAOTAssembly(const std::vector<uint8_t>& image,
                                                  HomologousImageMode mode);
    // Why the last supplement did not succeed ("" after a success).
    const std::string& lastSupplementDetail() const;

    // Throws ScriptError for an unreadable image, a library image, a syntax
    // error or an error while the module's top level runs; types declared by a
    // failed load are not registered. Loading a module name again replaces it.
    std::shared_ptr<ModuleHandle> LoadModule(const std::vector<uint8_t>& image);

    // The limits new runtimes start with (the process's setting) and this
    // runtime's own.
    static void SetDefaultLimits(const ScriptLimits& limits);
    static ScriptLimits DefaultLimits();
    void SetLimits(const ScriptLimits& limits);
    const ScriptLimits& limits() const;
    ScriptUsage usage() const;

    // The service interface shown to script code as `Shell`.
    Binder& binder();

    std::vector<std::string> CompiledModuleNames() const;
    bool IsSupplemented(std::string_view module) const;
    bool IsLoaded(std::string_view module) const;
    // Fingerprints of a library image's exports, as supplementing compares them
    // (tools print them). Throws ScriptError when the image's code does not run.
    std::vector<std::pair<std::string, uint64_t>> ExportFingerprints(const ModuleImage& library);
    // Compiles without running; the syntax error, or nullopt when the code compiles.
    std::optional<std::string> CheckSyntax(const std::string& chunkName, const std::string& code);

private:
    std::shared_ptr<detail::LuaCore> core_;
    std::unique_ptr<Binder> binder_;
};

}  // namespace plat::script
