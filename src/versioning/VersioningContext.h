// The versioning folder's part of the shell's process state: the settings of new
// download windows and retry policies, the version manager's frame wait budget and
// its two hooks (the hot-update loader and the on-demand list, both installed by the
// folders above), the persistent folder downloads go to, how the running launch is
// found (LaunchHost::Current), the launch failure kept with its observer, and the
// version texts offered to the hot-update code (VersionConfig).
//
// Who makes it: one per process (Process()), made on first use; the public names
// (DownloadWindow::DefaultSettings, RetryPolicy::DefaultSettings,
// VersionMgr::FrameWaitBudget / InitAotHook / OnDemandListHook,
// DownloadConfig::downLoadPath, LaunchFailures, VersionConfig) reach it. The launch's ShellContext
// resets it with the parts of the other folders. A version manager, a download window, a retry
// policy and the on-demand downloader may be made on another one (a test's); they read
// their settings and hooks from it, and the launch hands its own to the managers it makes.
//
// Threads: main thread only (a download window reads its settings when it is made).
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "versioning/DownloadWindow.h"
#include "versioning/LaunchFailure.h"
#include "versioning/RetryPolicy.h"

namespace Game {

class LaunchHost;

struct VersioningContext {
    static VersioningContext& Process();
    // Everything back to a new process's values.
    void Reset() { *this = VersioningContext(); }

    DownloadSettings download;  // of windows made afterwards
    RetrySettings retry;        // of policies made without settings of their own
    // How long the main thread may wait in one frame for work off it (seconds).
    double frameWaitBudget = 0.008;
    std::function<void()> initAot;                          // empty: loads nothing
    std::function<bool(const std::string& path)> onDemandList;  // empty: no on-demand list
    // The persistent folder, taken from the engine on first use.
    std::optional<std::string> downloadPath;
    // The running launch, installed by the launch controller; null: none.
    LaunchHost* (*launchHost)() = nullptr;
    std::optional<LaunchFailure> launchFailure;  // the kept cause
    std::function<void(const LaunchFailure&)> failureObserver;
    std::string appVersion = "1.0.0";
    std::string resVersion = "1.0.2";
    std::string versionFileName = "VersionFile.txt";
};

}  // namespace Game
