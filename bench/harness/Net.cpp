/*
 * Starts a server over a release folder, times curl against URLs, and drives an engine frame by
 * frame until a caller's predicate holds. The curl functions build their arguments, and any config
 * file, before the clock starts, so only the curl run is timed. Both tick loops test the predicate
 * before each frame and add to the caller's statistics without resetting them.
 */
#include "Net.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace bench {

std::unique_ptr<plat::http::ServerProcess> ServeRelease(const fs::path& release,
                                                        std::vector<std::string> extra) {
    std::vector<std::string> args = {"--release", release.string(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<plat::http::ServerProcess>(std::move(args));
}

double CurlFetch(const std::vector<std::string>& urls, const std::vector<std::string>& outputs) {
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--fail"};
    for (size_t i = 0; i < urls.size(); ++i) {
        argv.push_back("-o");
        // curl pairs each -o with a URL by order; at() throws if `outputs` is shorter than `urls`.
        argv.push_back(outputs.at(i));
        argv.push_back(urls[i]);
    }
    return Seconds([&] { RunProcess(argv, nullptr, true); });
}

double CurlFetchMany(const std::vector<std::string>& urls, const std::vector<std::string>& outputs,
                     const fs::path& configFile, int parallel) {
    std::string config;
    // Both values go in unescaped between double quotes, so neither may hold a quote or a
    // backslash.
    for (size_t i = 0; i < urls.size(); ++i)
        config += "url = \"" + urls[i] + "\"\noutput = \"" + outputs.at(i) + "\"\n";
    WriteFile(configFile, config);
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--fail"};
    if (parallel > 0) {
        // --silent alone still draws the parallel progress meter.
        argv.insert(argv.end(), {"--parallel", "--parallel-max", std::to_string(parallel),
                                 "--no-progress-meter"});
    }
    argv.insert(argv.end(), {"-K", configFile.string()});
    return Seconds([&] { RunProcess(argv, nullptr, true); });
}

std::unique_ptr<plat::engine::Engine> RealClockEngine(const fs::path& persistentDir,
                                                      const std::string& packageDir) {
    plat::engine::EngineConfig config;
    config.persistentDataPath = persistentDir.string();
    config.streamingAssetsPath = packageDir;
    config.clock = std::make_unique<plat::engine::RealClock>();
    return std::make_unique<plat::engine::Engine>(std::move(config));
}

void TickFlatOut(plat::engine::Engine& engine, const std::function<bool()>& done,
                 double timeoutSeconds, FrameStats* stats) {
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        auto start = Clock::now();
        // Checked only between frames: a long tick can run past the deadline, and if it satisfies
        // `done` the loop still ends normally.
        if (start > end) throw std::runtime_error("timed out");
        engine.TickRealtime();
        if (stats) {
            double s = std::chrono::duration<double>(Clock::now() - start).count();
            ++stats->frames;
            stats->longestFrame = std::max(stats->longestFrame, s);
            // A frame of exactly 100 microseconds counts as idle; one of 150 adds 0.00015 to
            // busySeconds.
            if (s > FrameStats::kBusyFrame) {
                ++stats->busyFrames;
                stats->busySeconds += s;
            } else {
                stats->idleSeconds += s;
            }
        }
    }
}

void TickAt(plat::engine::Engine& engine, int fps, const std::function<bool()>& done,
            double timeoutSeconds, FrameStats* stats) {
    // The loop of Engine::Run, as the player runs it (one frame, then sleep out the
    // rest of the interval; a frame that overran is followed at once), written out
    // here so each frame's own work can be timed.
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    engine.SetTargetFrameRate(fps);
    // A quit request also ends the loop, without an exception, so returning does not prove that
    // `done` held.
    while (!engine.quitRequested() && !done()) {
        // Read again each pass, so a rate changed during a tick applies from the next frame.
        const auto interval = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / engine.targetFrameRate()));
        auto start = Clock::now();
        if (start > end) throw std::runtime_error("timed out");
        engine.TickRealtime();
        auto work = Clock::now() - start;
        if (stats) {
            double s = std::chrono::duration<double>(work).count();
            ++stats->frames;
            stats->longestFrame = std::max(stats->longestFrame, s);
            if (work > interval) ++stats->overruns;
        }
        // Measured from the frame's start: at 70 fps (about 14.3 ms) a 5 ms tick sleeps about 9.3
        // ms, a 20 ms tick not at all, and the lost time is not caught up. The last frame sleeps
        // too, so a caller's timing can include up to one interval after `done` became true.
        std::this_thread::sleep_until(start + interval);
    }
}

}  // namespace bench
