#include "Net.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace bench {

std::unique_ptr<plat::http::ReferenceServer> ServeRelease(const fs::path& release,
                                                          std::vector<std::string> extra) {
    std::vector<std::string> args = {"--release", release.string(), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<plat::http::ReferenceServer>(std::move(args));
}

double CurlFetch(const std::vector<std::string>& urls, const std::vector<std::string>& outputs) {
    std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--fail"};
    for (size_t i = 0; i < urls.size(); ++i) {
        argv.push_back("-o");
        argv.push_back(outputs.at(i));
        argv.push_back(urls[i]);
    }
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
                 double timeoutSeconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("timed out");
        engine.TickRealtime();
    }
}

void TickAt(plat::engine::Engine& engine, int fps, const std::function<bool()>& done,
            double timeoutSeconds) {
    // The engine's own loop, as the player runs it: one frame, then sleep out the interval.
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    engine.SetTargetFrameRate(fps);
    engine.Run([&] {
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error("timed out");
        return done();
    });
}

}  // namespace bench
