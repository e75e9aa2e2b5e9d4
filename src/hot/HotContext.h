// The hot folder's part of the shell's process state: what HotDllMgr keeps between
// its calls (the module names to collect, the collected module bytes and where each
// came from) and the script runtime the modules go to when a test gave one.
//
// Who makes it: one per process (Process()), made on first use; HotDllMgr's static
// names reach it. The launch's ShellContext resets it with the parts of the other
// folders.
//
// Threads: main thread only.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "hot/HotDllMgr.h"

namespace Kavri::Hot {

struct HotContext {
    static HotContext& Process();
    // The names of a new process, nothing collected, the process runtime.
    void Reset() { *this = HotContext(); }

    std::vector<std::string> aotNames{"mscorlib.dll", "System.dll", "System.Core.dll"};
    std::vector<std::string> hotPath{"Assembly-CSharp.dll"};
    std::map<std::string, std::vector<uint8_t>> assetDatas;
    std::map<std::string, HotDllMgr::Origin> origins;
    plat::script::ScriptRuntime* runtime = nullptr;  // null: ScriptRuntime::Current()
};

}  // namespace Kavri::Hot
