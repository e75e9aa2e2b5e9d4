// The on-demand downloader (VersionDownMgr) asked for many small bundles at once, as
// a game asks for the bundles of a level, on an engine at the player's 70 fps against
// the reference server on loopback; the reference is curl with as many transfers in
// flight as the downloader's concurrency, into files, in the same run.
#include <unistd.h>

#include <stdexcept>

#include "Harness.h"
#include "Net.h"
#include "World.h"
#include "base/GameDefine.h"
#include "bundles/VersionDownMgr.h"
#include "launch/ShellContext.h"
#include "versioning/DownloadWindow.h"

namespace bench {
namespace {

constexpr int kFps = 70;

void ClearDir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
}

struct ShellRun {
    double seconds = 0;
    double longestFrame = 0;
};

// Every name of `entries` asked for in one frame of a fresh downloader over an empty
// persistent directory, its list fetched beforehand; timed from the asks to the last
// answer, then every copy is checked.
ShellRun AskAll(const fs::path& dataDir, const std::string& contentBase,
                const std::vector<std::pair<std::string, std::string>>& entries, uint64_t size) {
    ClearDir(dataDir);
    auto engine = RealClockEngine(dataDir);
    Game::ShellContext::Process().ResetForTests();
    Game::GameDefine::ResURL = contentBase;
    auto downloader = std::make_unique<AssetBundleFramework::VersionDownMgr>();
    std::optional<bool> listed;
    downloader->InitDownLoad([&](bool ok) { listed = ok; });
    TickFlatOut(*engine, [&] { return listed.has_value(); });
    if (!*listed || downloader->list().size() != entries.size())
        throw std::runtime_error("the on-demand list was not read whole");
    size_t answered = 0;
    FrameStats stats;
    ShellRun run;
    run.seconds = Seconds([&] {
        for (const auto& [path, md5] : entries)
            downloader->TryGetRes(path, [&](bool) { ++answered; });
        TickAt(*engine, kFps, [&] { return answered == entries.size(); }, 120, &stats);
    });
    run.longestFrame = stats.longestFrame;
    downloader.reset();
    for (const auto& [path, md5] : entries)
        if (!fs::exists(dataDir / path) || fs::file_size(dataDir / path) != size)
            throw std::runtime_error("the downloader did not store " + path);
    return run;
}

}  // namespace

void RunOnDemandRows(Harness& h) {
    if (!h.Wants("ondemand.small")) return;
    const int count = 200;
    const uint64_t size = 64 << 10;
    const int k = Game::DownloadWindow::DefaultSettings().concurrency;
    Row row;
    row.id = "ondemand.small";
    row.name = "on-demand, small bundles";
    row.figure = "throughput shell / curl";
    row.unit = "x";
    row.target = Target::AtLeast(0.7, ">= 0.70");
    row.shell = "VersionDownMgr::TryGetRes of " + std::to_string(count) +
                " x 64 KiB asked in one frame (list fetched before), engine at " +
                std::to_string(kFps) + " fps, until the last is answered";
    row.reference = "curl --parallel --parallel-max " + std::to_string(k) +
                    " (a config file of url/output pairs) into files";
    try {
        if (!HaveCommand("curl")) throw std::runtime_error("the curl command is missing");
        TempDir dir(h, "ondemand");
        const fs::path release = dir / "release";
        auto entries = WriteRelease(release, "1.0.1", count, size, "level/b", 4000);
        ReplaceFile(release / "Level.txt", ListText("1.0.1", entries));
        auto server = ServeRelease(release);
        std::string config;
        for (const auto& [path, md5] : entries)
            config += "url = \"" + server->contentBase() + path + "\"\noutput = \"" +
                      (dir / "curl" / path).string() + "\"\n";
        WriteFile(dir / "curl.cfg", config);
        auto curl = [&] {
            ClearDir(dir / "curl");
            ::sync();  // neither side writes back the other's files
            return Seconds([&] {
                RunProcess({"curl", "--silent", "--no-progress-meter", "--show-error", "--fail", "--create-dirs",
                            "--parallel", "--parallel-max", std::to_string(k), "-K",
                            (dir / "curl.cfg").string()},
                           nullptr, true);
            });
        };
        auto shell = [&] {
            ::sync();
            return AskAll(dir / "data", server->contentBase(), entries, size);
        };
        // One untimed pass each: page cache, server threads and connection set-up.
        shell();
        curl();
        std::vector<double> shellSec, curlSec, frames;
        for (int i = 0; i < h.Repeats(); ++i) {
            ShellRun s = shell();
            shellSec.push_back(s.seconds);
            frames.push_back(s.longestFrame);
            curlSec.push_back(curl());
            row.samples.push_back(curlSec.back() / shellSec.back());
        }
        const double bytes = static_cast<double>(size) * count;
        row.Context("shell", MiBps(bytes, Summarise(shellSec).median));
        row.Context("curl", MiBps(bytes, Summarise(curlSec).median));
        row.Context("shell longest frame", Ms(Summarise(frames).max));
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(row), e.what());
    }
}

}  // namespace bench
