#include "packer/InitFolder.h"

#include <cstring>
#include <fstream>

#include "BuiltinMetadata.h"
#include "packer/PackErrors.h"
#include "packer/Packer.h"
#include "platform/script/BuiltinLibraries.h"
#include "platform/script/ModuleImage.h"

namespace packer {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHotSource = R"lua(-- The game's hot-update code: the shell loads it from the content bundles and
-- places the entry object (AppRes/Entry/Entry.prefab), whose component
-- "GameMain" is declared here. Everything the game needs from the app comes
-- through Shell (the service interface).
--
-- `shell_packer pack` builds the module image from this file at the version in
-- build.json (appres/hybrid/Assembly-CSharp.dll.bytes in the release).
local log = Shell.Debug.Log

Shell.Component("GameMain", {
  quitAfter = 1.0,  -- seconds from the end of the loading phase to quitting

  Awake = function(self)
    Shell.Debug.EnableLog = true
    log("[game] running on content " .. Shell.GameDefine.resVersion)
  end,

  Start = function(self)
    -- The game is up: end the loading phase (the shell reports the time it took).
    Shell.GameEntry.instance:LoadingEnd()
    log("[game] loading ended")
    -- A real game stays; this one leaves so the player returns.
    self:Invoke("Quit", self.quitAfter)
  end,

  Quit = function(self)
    log("[game] bye")
    Shell.Application.Quit(0)
  end,
})
)lua";

// The type "GameMain" must equal the name passed to Shell.Component in kHotSource.
constexpr const char* kEntryTemplate =
    R"({ "name": "Entry", "components": [ { "type": "GameMain" } ] }
)";

std::string BuildJson(const std::string& settings) {
    nlohmann::ordered_json j;
    j["version"] = "1.0.0";
    j["build"] = kPackagedBuild;
    j["key"] = {{"settings", settings}};
    j["assets"] = nlohmann::ordered_json::array(
        {{{"source", "AppRes/Entry/Entry.prefab.json"},
          {"dependencies", {"appres/hybrid/Assembly-CSharp.dll.bytes"}}},
         {{"source", "appres/hybrid/mscorlib.dll.bytes"}},
         {{"source", "appres/hybrid/System.dll.bytes"}},
         {{"source", "appres/hybrid/System.Core.dll.bytes"}},
         {{"source", "hot/Assembly-CSharp.lua"}}});
    return j.dump(2) + "\n";
}

// Writes one file below dir, creating its parent folders. The name joins the written list only
// after the file has been closed without error.
void WriteNew(const fs::path& dir, const std::string& rel, const void* data, size_t size,
              std::vector<std::string>& written) {
    fs::path file = dir / rel;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw PackError(file.parent_path().string(), "cannot create the folder: " + ec.message());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw PackError(file.string(), "cannot write: " + SystemError());
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so an error such as a full disk may show up only now. That is
    // why the stream is tested again afterwards.
    out.close();
    if (!out) throw PackError(file.string(), "cannot write: " + SystemError());
    written.push_back(rel);
}

// The image name already ends in ".dll": "Assembly-CSharp.dll" is written to
// "appres/hybrid/Assembly-CSharp.dll.bytes", the path BuildJson lists.
void WriteImage(const fs::path& dir, const plat::script::ModuleImage& img,
                std::vector<std::string>& written) {
    auto bytes = img.Encode();
    WriteNew(dir, "appres/hybrid/" + img.name + ".bytes", bytes.data(), bytes.size(), written);
}

}  // namespace

std::vector<std::string> InitContentFolder(const fs::path& dir, const fs::path& settingsFile) {
    std::error_code ec;
    if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec)))
        throw PackError(dir.string(), "already exists and is not an empty folder; init writes a new one");
    // The key must come from a readable settings file; checked now, not at the first pack.
    ResolveKey(std::nullopt, std::nullopt, settingsFile);
    fs::create_directories(dir, ec);
    if (ec) throw PackError(dir.string(), "cannot create the folder: " + ec.message());
    // build.json names settings inside the folder relatively, others by their full path.
    fs::path settings = fs::absolute(settingsFile);
    fs::path relative = fs::relative(settings, fs::absolute(dir), ec);
    bool inside = !ec && !relative.empty() && relative.begin()->string() != "..";
    std::string keyPath = (inside ? relative : settings).generic_string();

    std::vector<std::string> written;
    std::string build = BuildJson(keyPath);
    WriteNew(dir, "build.json", build.data(), build.size(), written);
    WriteNew(dir, "AppRes/Entry/Entry.prefab.json", kEntryTemplate, std::strlen(kEntryTemplate),
             written);
    WriteNew(dir, "hot/Assembly-CSharp.lua", kHotSource, std::strlen(kHotSource), written);
    for (const auto& lib : plat::script::BuiltinLibraries()) {
        plat::script::ModuleImage img;
        img.name = std::string(lib.name);
        img.kind = plat::script::ModuleKind::Library;
        img.version = std::string(lib.version);
        img.code = std::string(lib.code);
        img.metadata = std::string(modimage::BuiltinMetadata(lib.name));
        WriteImage(dir, img, written);
    }
    return written;
}

}  // namespace packer
