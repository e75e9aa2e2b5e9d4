// Shared by the rows that download: the reference server over a folder, curl
// over the same URLs, and an engine on the real clock.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "platform/engine/Engine.h"
#include "platform/testing/ServerProcess.h"

namespace bench {

// The reference server serving `release` at contentBase() ("/res/"), request
// lines off.
std::unique_ptr<plat::http::ServerProcess> ServeRelease(const fs::path& release,
                                                        std::vector<std::string> extra = {});

// One curl process fetching `urls` one after another over one connection
// (as the command line does with several URLs); each body goes to the file
// of the same index in `outputs` ("/dev/null" to drop it). Wall time in seconds,
// process start included.
double CurlFetch(const std::vector<std::string>& urls, const std::vector<std::string>& outputs);
// The same through a curl config file (for more URLs than a command line holds);
// with `parallel` above 0, that many transfers at once (--parallel --parallel-max).
double CurlFetchMany(const std::vector<std::string>& urls, const std::vector<std::string>& outputs,
                     const fs::path& configFile, int parallel = 0);

// A fresh engine on the real clock over `persistentDir`, with `packageDir` as
// its package directory (a folder or "jar:file://...!/assets").
std::unique_ptr<plat::engine::Engine> RealClockEngine(const fs::path& persistentDir,
                                                      const std::string& packageDir = {});

// Where the main thread's time went while ticking flat out: frames that did
// work (longer than `kBusyFrame`) against idle frames spent waiting.
struct FrameStats {
    static constexpr double kBusyFrame = 100e-6;
    int64_t frames = 0, busyFrames = 0;
    double busySeconds = 0, idleSeconds = 0, longestFrame = 0;
    // At a fixed rate: frames whose work outlasted the frame interval (the
    // next frame then starts at once, without the sleep).
    int64_t overruns = 0;
};

// Ticks as fast as the engine can (no sleep between frames) until `done`;
// throws after `timeoutSeconds` of real time.
void TickFlatOut(plat::engine::Engine& engine, const std::function<bool()>& done,
                 double timeoutSeconds = 120, FrameStats* stats = nullptr);
// Ticks at `fps` frames per second of real time (sleeping out each frame, as
// the player does) until `done`; throws after `timeoutSeconds`.
void TickAt(plat::engine::Engine& engine, int fps, const std::function<bool()>& done,
            double timeoutSeconds = 120, FrameStats* stats = nullptr);

}  // namespace bench
