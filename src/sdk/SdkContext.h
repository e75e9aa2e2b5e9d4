// The sdk folder's part of the shell's process state: the bridge's singleton
// (SdkMgr::Instance(), with its Java object, device id, client record and receiver
// cache) and the Java side every Init uses (SdkMgr::SetBackend).
//
// Who makes it: one per process (Process()), made on first use; SdkMgr reaches it
// through its static names. The launch's ShellContext resets it with the parts of the
// other folders; Reset alone stands for a new process of the bridge.
//
// Threads: main thread only.
#pragma once
#include <memory>

namespace plat::java {
class JavaBridge;
}

namespace SDK {

class SdkMgr;

struct SdkContext {
    SdkContext();
    ~SdkContext();
    SdkContext(const SdkContext&) = delete;
    SdkContext& operator=(const SdkContext&) = delete;

    static SdkContext& Process();
    // Drops the singleton and the backend.
    void Reset();

    std::unique_ptr<SdkMgr> manager;  // made by the first SdkMgr::Instance()
    std::shared_ptr<plat::java::JavaBridge> backend;
};

}  // namespace SDK
