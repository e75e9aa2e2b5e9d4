// Brings the game's hot-update code into the process: collects the module
// bytes (the three library modules' full images and the hot-update module),
// supplements the runtime's compiled library modules with their metadata and
// loads the hot-update module, whose component types the entry object
// template then names.
//
// The modules are code the process runs, so nothing reaches the runtime
// unchecked: every module must have been read, during the collection that
// LoadAot follows, from a file whose MD5 equals the digest recorded for that
// file (the downloaded list for a copy in the persistent directory, the
// package list for a packaged one). A missing module or a digest that does not
// match stops the load before any module is handed to the runtime: one error
// line per module (log facade), the loading screen's network-error panel, and
// a HotLoadError to the caller, so the launch does not go on to the hand-over.
// A damaged downloaded copy is reported to the version manager, which fetches it
// again: InitAot then loads nothing and throws HotLoadError without the panel (the
// asset step loads again once the copies are in).
// A script error while the hot-update module loads stops it the same way.
//
// Process-wide: all members are static; what they keep is the process HotContext's.
// Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "versioning/HotCodeLoadError.h"
#include "platform/engine/Component.h"
#include "platform/engine/FrameTask.h"

namespace plat::script {
class ScriptRuntime;
}

namespace Kavri::Hot {

// The hot-update code could not be loaded (the message names the module and why).
class HotLoadError : public Game::HotCodeLoadError {
public:
    using Game::HotCodeLoadError::HotCodeLoadError;
};

class HotDllMgr : public plat::engine::Component {
public:
    // "mscorlib.dll", "System.dll", "System.Core.dll": supplemented in this order.
    // Handed out by reference; names added before a load are collected and supplemented too.
    static std::vector<std::string>& AOTMetaAssemblyNames();
    // "Assembly-CSharp.dll".
    static std::vector<std::string>& hotPath();

    // Logs "GetAssetData:" + name; the stored bytes. Throws std::out_of_range
    // for a name never stored.
    static const std::vector<uint8_t>& GetAssetData(const std::string& dllName);

    // With GameDefine::isVersion false: nothing. Else collects every module from
    // the content bundles ("appres/hybrid/" + name + ".bytes"), then LoadAot.
    static void InitAot();
    // Checks the collected modules, supplements the metadata, loads the
    // hot-update module. Throws HotLoadError (after the log lines and the panel).
    static void LoadAot();
    // Logs "StartDownLoad" and collects the modules from the package directory
    // by web request in a frame task on GameEntry::instance, then LoadAot and
    // `complate`. Throws std::logic_error without a running launch controller.
    static void StartDownLoad(std::function<void()> complate);

    // Where the last collection found a module, and what was checked.
    struct Origin {
        std::string file;                     // the file (or address) the bytes came from
        std::string list;                     // "downloaded" or "package"
        std::optional<std::string> recorded;  // the list's digest, absent when not listed
        std::string actual;                   // MD5 of the file, 32 lowercase hex digits
        // Why it must not be loaded ("is missing: ...", "does not match its
        // recorded digest: ...", "cannot be checked: ..."); empty when fine.
        std::string problem;
    };
    static const Origin* OriginOf(const std::string& dllName);

    // The runtime the modules go to: ScriptRuntime::Current() unless set.
    static plat::script::ScriptRuntime& Runtime();
    // Tests: another runtime (nullptr: back to the process runtime).
    static void SetRuntime(plat::script::ScriptRuntime* runtime);

private:
    static void LoadMetadataForAOTAssemblies();
    static plat::engine::FrameTask DownLoadAssets(std::function<void()> onDownloadComplete);
    static std::string GetWebRequestPath(const std::string& asset);
    // `again`: the second collection, after a damaged copy gave way to the package's.
    static void CollectFromBundles(const std::string& name, bool again = false);
    [[noreturn]] static void Stop(const std::vector<std::string>& faults);

    static std::map<std::string, std::vector<uint8_t>>& s_assetDatas();
    static std::map<std::string, Origin>& s_origins();
};

}  // namespace Kavri::Hot
