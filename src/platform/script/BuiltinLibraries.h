// The library modules compiled into the app: their code only. Their metadata
// travels in their full module images (written by shell_modimage), which
// ScriptRuntime::LoadMetadataForAOTAssembly takes.
#pragma once
#include <string_view>
#include <vector>

namespace plat::script {

struct BuiltinLibrary {
    std::string_view name;  // "mscorlib.dll", "System.dll", "System.Core.dll"
    std::string_view version;
    std::string_view code;  // Lua source returning the module's export table
};

// In load order: a library may require the ones before it.
const std::vector<BuiltinLibrary>& BuiltinLibraries();

}  // namespace plat::script
