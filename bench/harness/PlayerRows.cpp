// The real player end to end: this build's shell_player, launched as a user launches it
// (the demo's command line: package, data folder, server; a fresh install each run),
// against the reference server serving the demo release with many small files and a
// few large ones added to its list. Beside it, in the same run, curl --parallel
// --parallel-max K fetches the files the player fetched. The player's own log dates
// its download (the launch's "DownLoadFiles" begin and end events); the whole run,
// from the process start to the game's quit, is shown under the row.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Harness.h"
#include "Net.h"
#include "versioning/DownloadWindow.h"

namespace bench {
namespace {

struct PlayerRun {
    double wall = 0;                // process start to exit
    double check = 0;               // the version check, from the log
    double download = 0;            // the download, from the log
    std::vector<std::string> urls;  // the files it asked for, in order, each once
};

// Seconds of the day of a log line "2027-01-03 11:35:40.278 [I] ...".
std::optional<double> Stamp(const std::string& line) {
    int h = 0, m = 0;
    double s = 0;
    if (line.size() < 24 || std::sscanf(line.c_str() + 11, "%d:%d:%lf", &h, &m, &s) != 3)
        return std::nullopt;
    return h * 3600.0 + m * 60.0 + s;
}

// The span between the launch's begin and end events of `step` in `log`.
double StepSeconds(const std::vector<std::string>& log, const std::string& step) {
    const std::string key = "\"paramName\":\"" + step + "\",\"paramValue\":\"";
    std::optional<double> begin, end;
    for (const auto& line : log) {
        if (line.find(key + "Begin\"") != std::string::npos) begin = Stamp(line);
        if (line.find(key + "End\"") != std::string::npos) end = Stamp(line);
    }
    if (!begin || !end)
        throw std::runtime_error("the player's log has no " + step + " begin and end");
    double s = *end - *begin;
    return s < 0 ? s + 86400 : s;  // past midnight
}

PlayerRun RunPlayer(const fs::path& player, const fs::path& package, const fs::path& data,
                    const std::string& server) {
    std::error_code ec;
    fs::remove_all(data, ec);
    PlayerRun run;
    std::string out;
    // Standard input closed, as a launch from a desktop entry: the player never waits for
    // a key; --exit-on-error ends a failed launch with its cause.
    run.wall = Seconds([&] {
        RunProcess({"sh", "-c", "exec \"$0\" \"$@\" </dev/null", player.string(), "--package",
                    package.string(), "--data", data.string(), "--server", server, "--consent",
                    "agree", "--view", "terminal", "--timeout", "300", "--exit-on-error", "--json"},
                   &out);
    });
    if (out.find("\"status\":0") == std::string::npos)
        throw std::runtime_error("the player ended with " + out);
    std::vector<std::string> log;
    std::ifstream in(data / "player.log");
    for (std::string line; std::getline(in, line);) log.push_back(line);
    run.check = StepSeconds(log, "CheckVersion");
    run.download = StepSeconds(log, "DownLoadFiles");
    const std::string begin = "Begin download update files ";
    std::set<std::string> seen;
    for (const auto& line : log)
        if (auto at = line.find(begin); at != std::string::npos) {
            std::string url = line.substr(at + begin.size());
            if (seen.insert(url).second) run.urls.push_back(url);
        }
    return run;
}

// Appends `count` files of `size` bytes named `prefix`N.bin to the release's list and to
// its sizes, as the packer lists them.
void AddFiles(const fs::path& release, const std::string& prefix, int count, uint64_t size,
              uint64_t seed) {
    std::string list, sizes;
    for (int i = 0; i < count; ++i) {
        const std::string path = prefix + std::to_string(i) + ".bin";
        std::string bytes = RandomBytes(size, seed + static_cast<uint64_t>(i));
        WriteFile(release / path, bytes);
        list += path + "," + Md5Hex(bytes) + "\n";
        sizes += path + "," + std::to_string(size) + "\n";
    }
    std::ofstream(release / "Version.txt", std::ios::app) << list;
    if (fs::exists(release / "Version.txt.sizes"))
        std::ofstream(release / "Version.txt.sizes", std::ios::app) << sizes;
}

}  // namespace

void RunPlayerRow(Harness& h, const fs::path& root) {
    const int small = h.options.quick ? 200 : 2000, large = h.options.quick ? 2 : 4;
    const uint64_t smallSize = 16 << 10, largeSize = (h.options.quick ? 8ull : 32ull) << 20;
    const int k = Game::DownloadWindow::DefaultSettings().concurrency;
    Row row;
    row.id = "update.player";
    row.name = "update, real player";
    row.figure = "download throughput player / curl";
    row.unit = "x";
    row.target = Target::AtLeast(0.7, ">= 0.70");
    row.shell =
        "shell_player of this build launched as a user does (fresh data folder, the "
        "desktop Java side), the demo release with " +
        std::to_string(small) + " x 16 KiB and " + std::to_string(large) + " x " +
        std::to_string(largeSize >> 20) +
        " MiB added: its download as its own log dates it (DownLoadFiles begin to end)";
    row.reference = "curl --parallel --parallel-max " + std::to_string(k) +
                    " fetching the files the player fetched into files, just before each launch "
                    "(a sync before each side)";
    try {
        if (!HaveCommand("curl")) throw std::runtime_error("the curl command is missing");
        const fs::path build = h.self.parent_path().parent_path();
        const fs::path player = build / "player" / "shell_player";
        const fs::path script = fs::path(SHELL_SOURCE_DIR) / "scripts" / "demo";
        if (!fs::exists(player)) throw std::runtime_error("no player at " + player.string());
        const fs::path dir = root / "player";
        RunProcess({script.string(), "pack", build.string(), (dir / "demo").string()});
        // Unsigned: the player is given no list key (the bench's build carries none).
        const fs::path release = dir / "demo" / "release" / "content";
        AddFiles(release, "bench/small/f", small, smallSize, 9000);
        AddFiles(release, "bench/large/f", large, largeSize, 9900);
        auto server =
            ServeRelease(release, {"--level", (dir / "demo" / "level" / "content").string()});
        const fs::path package = dir / "demo" / "app" / "app.apk";
        const fs::path data = dir / "data", curlDir = dir / "curl";
        auto curl = [&](const std::vector<std::string>& urls) {
            fs::remove_all(curlDir);
            fs::create_directories(curlDir);
            std::vector<std::string> outputs;
            for (size_t i = 0; i < urls.size(); ++i) {
                // Appended, not "f" + to_string(i): gcc 12 warns falsely on that form (-Wrestrict).
                std::string name = "f";
                name += std::to_string(i);
                outputs.push_back((curlDir / name).string());
            }
            ::sync();
            return CurlFetchMany(urls, outputs, dir / "curl.cfg", k);
        };
        PlayerRun first = RunPlayer(player, package, data, server->baseUrl());  // page cache
        if (first.urls.size() < static_cast<size_t>(small + large))
            throw std::runtime_error("the player fetched " + std::to_string(first.urls.size()) +
                                     " files, fewer than the " + std::to_string(small + large) +
                                     " added");
        std::vector<double> wall, check, download, curlSec, loads;
        double bytes = 0;  // of every file fetched, the demo's changed bundles too
        for (int i = 0; i < h.Repeats(); ++i) {
            loads.push_back(std::stod(MachineLoad()));
            curlSec.push_back(curl(first.urls));
            if (i == 0)
                for (const auto& f : fs::directory_iterator(curlDir))
                    bytes += static_cast<double>(f.file_size());
            fs::remove_all(data);
            ::sync();
            PlayerRun r = RunPlayer(player, package, data, server->baseUrl());
            wall.push_back(r.wall);
            check.push_back(r.check);
            download.push_back(r.download);
            row.samples.push_back(curlSec.back() / r.download);
        }
        const double d = Summarise(download).median, c = Summarise(curlSec).median;
        row.Context("player's download", Ms(d) + ", " + MiBps(bytes, d));
        row.Context("curl --parallel-max " + std::to_string(k), Ms(c) + ", " + MiBps(bytes, c));
        row.Context("files", std::to_string(first.urls.size()));
        row.Context("player end to end (start to the game's quit)", Ms(Summarise(wall).median));
        row.Context("its version check", Ms(Summarise(check).median));
        row.Context("load (1 min) at the runs' start", Fixed(Summarise(loads).median, 2));
        row.Note("end to end includes the JVM's start and the demo game's own 3 s before it quits");
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(row), e.what());
    }
}

}  // namespace bench
