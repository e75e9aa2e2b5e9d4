// The shell's process-wide state as one object: the settings, hooks, caches and
// singletons that the launch and the folders below it keep for the life of the
// process (the settings of GameDefine and the log switch, the bridge's singleton and
// backend, the signing clock, the download and retry settings, the version check's
// hooks, the bundle loaders' caches, the hot-update loader's modules, the launch
// controller's running instance and the managers it keeps).
//
// Who makes it: there is one, the process's, made on first use (Process()). The
// public names that the game's code and the hot-update code use (GameDefine::isExit,
// SdkMgr::Instance(), AssetbundleLoader::LoadRes, ...) stay and reach the same state.
//
// Lifetime: the process. ResetForTests puts every piece back to what a new process
// has, so each test starts from the same state (the test fixtures call it before and
// after every test, once an engine of the test is gone; a test that stands for a new
// process mid-way calls it too).
//
// Threads: main thread only, as everything it holds.
#pragma once

namespace Game {

class ShellContext {
public:
    // The process's context.
    static ShellContext& Process();

    // Every piece back to a new process's state: the launch's first (the managers it
    // keeps, its running controller), then the folders below it, downward.
    void ResetForTests();

private:
    ShellContext() = default;
};

}  // namespace Game
