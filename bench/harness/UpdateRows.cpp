// The update download of the version manager against the reference server:
// large files against curl, small files counted in frames at 70 fps, and the
// peak resident memory while the large files come in (in a child process, so
// nothing else of the harness counts).
#include <unistd.h>

#include <map>
#include <sstream>
#include <stdexcept>

#include "Harness.h"
#include "Net.h"
#include "World.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/GameObject.h"
#include "platform/http/WebRequest.h"
#include "versioning/DownloadMgr.h"
#include "versioning/VersionMgr.h"

namespace bench {
namespace {

constexpr int kLargeCount = 4;

uint64_t LargeSize(const Harness& h) {
    return (h.options.quick ? 16ull : 64ull) << 20;
}

// Runs the check on a fresh manager over an empty persistent directory and
// makes sure it found `expected` files to fetch.
void FreshCheck(World& w, size_t expected) {
    Game::VersionMgr& m = w.NewManager();
    if (!w.Check()) throw std::runtime_error("the check found nothing to fetch");
    if (m.listNeedUpdate().size() != expected)
        throw std::runtime_error("the check found " + std::to_string(m.listNeedUpdate().size()) +
                                 " files to fetch, not " + std::to_string(expected));
}

void ClearDir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
}

void CheckStored(const fs::path& dataDir,
                 const std::vector<std::pair<std::string, std::string>>& entries, uint64_t size) {
    for (const auto& [path, md5] : entries)
        if (!fs::exists(dataDir / path) || fs::file_size(dataDir / path) != size)
            throw std::runtime_error("the download did not store " + path);
}

void LargeRows(Harness& h, const fs::path& root) {
    const uint64_t size = LargeSize(h);
    const std::string sizeText = std::to_string(size >> 20) + " MiB";
    Row flat, at70, memory;
    flat.id = "update.large";
    flat.name = "update, large files";
    flat.figure = "throughput shell / curl";
    flat.unit = "x";
    flat.target = Target::AtLeast(0.9, ">= 0.90");
    flat.shell = "VersionMgr::DownLoadFiles of " + std::to_string(kLargeCount) + " x " + sizeText +
                 " (fetch, MD5, atomic write with fsync), engine ticking flat out";
    flat.reference =
        "one curl process fetching the same URLs one after another into files (-o, no fsync)";
    at70 = flat;
    at70.id = "update.large.70fps";
    at70.name = "update, large, 70 fps";
    at70.shell = "the same download with the engine at 70 frames per second (as in the launch)";
    memory.id = "update.memory";
    memory.name = "update, memory";
    memory.figure = "peak resident during download";
    memory.unit = "MiB";
    memory.decimals = 1;
    const double limit = static_cast<double>(size >> 20) + 64;
    memory.target = Target::AtMost(limit, "<= " + Fixed(limit, 0) + " MiB");
    memory.shell = "VmHWM of a child process over the download phase of the " +
                   std::to_string(kLargeCount) + " x " + sizeText +
                   " download (peak reset after the check)";
    memory.reference = "the largest file (" + sizeText + ") plus 64 MiB";

    bool flatDone = false, at70Done = false;
    try {
        if (!HaveCommand("curl")) throw std::runtime_error("the curl command is missing");
        const fs::path release = root / "large-release";
        auto entries = WriteRelease(release, "1.0.1", kLargeCount, size, "big/file", 100);
        const std::string package = WritePackage(root / "large-app.apk", ListText("1.0.0", {}));
        auto server = ServeRelease(release, {"--no-ngister-check"});
        std::vector<std::string> urls, outputs;
        for (size_t i = 0; i < entries.size(); ++i) {
            urls.push_back(server->contentBase() + entries[i].first);
            outputs.push_back((root / "curl" / ("file" + std::to_string(i))).string());
        }
        fs::create_directories(root / "curl");
        const fs::path data = root / "large-data";
        const double bytes = static_cast<double>(size) * kLargeCount;

        std::vector<double> busy, idle;
        auto shellRun = [&](int fps) {
            ClearDir(data);
            World w(data, package, server->baseUrl());
            FreshCheck(w, entries.size());
            ::sync();  // no write-back of earlier runs during this one
            FrameStats stats;
            double s = Seconds([&] { w.Download(fps, fps > 0 ? nullptr : &stats); });
            CheckStored(data, entries, size);
            if (fps == 0) {
                busy.push_back(stats.busySeconds);
                idle.push_back(stats.idleSeconds);
            }
            return s;
        };
        auto curlRun = [&] {
            for (const auto& o : outputs) fs::remove(o);
            ::sync();
            return CurlFetch(urls, outputs);
        };
        shellRun(0);  // untimed: page cache, server threads
        curlRun();
        busy.clear();
        idle.clear();
        std::vector<double> flatSec, at70Sec, curlSec;
        for (int i = 0; i < h.Repeats(); ++i) {
            flatSec.push_back(shellRun(0));
            curlSec.push_back(curlRun());
            at70Sec.push_back(shellRun(70));
            flat.samples.push_back(curlSec.back() / flatSec.back());
            at70.samples.push_back(curlSec.back() / at70Sec.back());
        }
        flat.Context("shell", MiBps(bytes, Summarise(flatSec).median));
        flat.Context("curl", MiBps(bytes, Summarise(curlSec).median));
        flat.Context("main thread per file (digest, write, fsync)",
                     Ms(Summarise(busy).median / kLargeCount));
        flat.Context("waiting for bytes per file", Ms(Summarise(idle).median / kLargeCount));
        // Every byte is digested on one thread: no single-stream design can go faster.
        {
            std::string block = RandomBytes(size, 3);
            std::vector<double> md5Sec;
            for (int i = 0; i < 3; ++i)
                md5Sec.push_back(Seconds([&] { (void)plat::engine::Md5Of(block); }));
            const double md5Rate = static_cast<double>(size) / Summarise(md5Sec).median;
            const double curlRate = bytes / Summarise(curlSec).median;
            flat.Context("MD5 in memory",
                         MiBps(static_cast<double>(size), Summarise(md5Sec).median));
            flat.Context("digest ceiling (MD5 rate / curl)", Fixed(md5Rate / curlRate, 2));
        }
        at70.Context("shell", MiBps(bytes, Summarise(at70Sec).median));
        at70.Context("curl", MiBps(bytes, Summarise(curlSec).median));
        h.report.Add(std::move(flat));
        flatDone = true;
        h.report.Add(std::move(at70));
        at70Done = true;

        std::vector<double> baselines;
        bool reset = true;
        for (int i = 0; i < h.Repeats(); ++i) {
            ClearDir(data);
            std::string out;
            RunProcess({h.self.string(), "--child", "update-memory", data.string(), package,
                        server->baseUrl(), std::to_string(entries.size())},
                       &out, true);
            std::istringstream in(out);
            uint64_t peak = 0, baseline = 0;
            int resetOk = 0;
            if (!(in >> peak >> baseline >> resetOk))
                throw std::runtime_error("the memory child printed: " + out);
            reset &= resetOk != 0;
            memory.samples.push_back(static_cast<double>(peak) / (1 << 20));
            baselines.push_back(static_cast<double>(baseline) / (1 << 20));
        }
        memory.Context("resident before the download",
                       Fixed(Summarise(baselines).median, 1) + " MiB");
        if (!reset)
            memory.Note(
                "the kernel refused to reset the peak: the figure is the child's whole-life peak");
        h.report.Add(std::move(memory));
    } catch (const std::exception& e) {
        if (!flatDone) h.report.Fail(std::move(flat), e.what());
        if (!at70Done) h.report.Fail(std::move(at70), e.what());
        h.report.Fail(std::move(memory), e.what());
    }
}

void SmallRows(Harness& h, const fs::path& root) {
    const int many = h.options.quick ? 100 : 500, few = many / 2;
    const uint64_t size = 16 << 10;
    Row row;
    row.id = "update.small";
    row.name = "update, small files";
    row.figure = "frames per file";
    row.unit = "frames";
    // A stray late reply (the machine is shared) costs one frame; two are let pass.
    const double tolerance = 2.0 / (many - few);
    row.target = Target::Equal(1, tolerance, "1 +- " + Fixed(tolerance, 3));
    row.shell = "VersionMgr::DownLoadFiles of " + std::to_string(many) +
                " x 16 KiB, engine at 70 fps; frames from the call to the end callback";
    row.reference = "the frame count: frames(" + std::to_string(many) + ") - frames(" +
                    std::to_string(few) + ") over " + std::to_string(many - few) +
                    " more files (the constant is frames - files)";
    try {
        const fs::path release = root / "small-release";
        auto entries = WriteRelease(release, "1.0.1", many, size, "small/f", 5000);
        const std::string manyList = ListText("1.0.1", entries);
        const std::string fewList =
            ListText("1.0.1", std::vector<std::pair<std::string, std::string>>(
                                  entries.begin(), entries.begin() + few));
        const std::string package = WritePackage(root / "small-app.apk", ListText("1.0.0", {}));
        auto server = ServeRelease(release, {"--no-ngister-check"});
        const fs::path data = root / "small-data";
        // Frames between two files (the bar moves once per file): more than one
        // means a file did not arrive within its frame.
        std::map<int64_t, int> gaps;
        int64_t overruns = 0;
        std::vector<double> longest;
        auto frames = [&](const std::string& list, int count) {
            ReplaceFile(release / "Version.txt", list);
            ClearDir(data);
            World w(data, package, server->baseUrl());
            FreshCheck(w, static_cast<size_t>(count));
            w.TakeBarFrames();
            FrameStats stats;
            int64_t n = w.Download(70, &stats);
            overruns += stats.overruns;
            longest.push_back(stats.longestFrame);
            std::vector<int64_t> bars = w.TakeBarFrames();
            for (size_t i = 1; i < bars.size(); ++i) ++gaps[bars[i] - bars[i - 1]];
            return n;
        };
        // The same files through the download runner alone (no digest, no write),
        // in the same run: what the frame count is without the manager's own work.
        std::vector<std::string> urls;
        for (const auto& [path, md5] : entries) urls.push_back(server->contentBase() + path);
        int64_t runnerOverruns = 0;
        auto runnerFrames = [&] {
            auto engine = RealClockEngine(root / "small-runner");
            auto* mgr = engine->CreateObject("DownloadMgr")->AddComponent<Game::DownloadMgr>();
            size_t next = 0;
            bool finished = false, failed = false;
            int64_t start = engine->FrameCount(), end = 0;
            std::function<void()> fetchNext = [&] {
                mgr->Download(
                    urls[next],
                    [&](plat::http::WebRequest* r) {
                        if (!r) failed = true;
                        if (failed || ++next == urls.size()) {
                            finished = true;
                            end = engine->FrameCount();
                        } else {
                            fetchNext();
                        }
                    },
                    -1);
            };
            fetchNext();
            FrameStats stats;
            TickAt(
                *engine, 70, [&] { return finished; }, 120, &stats);
            if (failed) throw std::runtime_error("a download of the runner failed");
            runnerOverruns += stats.overruns;
            return end - start;
        };
        std::vector<double> constants, runnerExtra;
        for (int i = 0; i < h.Repeats(); ++i) {
            int64_t f = frames(fewList, few);
            int64_t m = frames(manyList, many);
            row.samples.push_back(static_cast<double>(m - f) / (many - few));
            constants.push_back(static_cast<double>(m - many));
            runnerExtra.push_back(static_cast<double>(runnerFrames() - many));
        }
        Summary c = Summarise(constants);
        row.Context("constant", Fixed(c.median, 0) + " frames (" + Fixed(c.min, 0) + ".." +
                                    Fixed(c.max, 0) + ")");
        std::string histogram;
        for (const auto& [gap, n] : gaps)
            histogram +=
                (histogram.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(gap);
        row.Context("frames between bar moves (all runs)", histogram);
        row.Context("frames over the 14.3 ms interval (all runs)", std::to_string(overruns));
        row.Context("longest frame", Ms(Summarise(longest).median));
        row.Context("runner alone (no digest, no write): frames - files",
                    Fixed(Summarise(runnerExtra).median, 0) + " (" +
                        Fixed(Summarise(runnerExtra).min, 0) + ".." +
                        Fixed(Summarise(runnerExtra).max, 0) + "), frames over the interval " +
                        std::to_string(runnerOverruns));
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(row), e.what());
    }
}

}  // namespace

void RunUpdateRows(Harness& h) {
    TempDir root(h, "update");
    if (h.Wants("update.large") || h.Wants("update.memory")) LargeRows(h, root.path());
    if (h.Wants("update.small")) SmallRows(h, root.path());
}

int UpdateMemoryChild(const std::vector<std::string>& args) {
    if (args.size() != 4) return 2;
    try {
        World w(args[0], args[1], args[2]);
        FreshCheck(w, std::stoul(args[3]));
        bool reset = ResetPeakRss();
        uint64_t baseline = CurrentRss();
        w.Download(0);
        std::printf("%llu %llu %d\n", static_cast<unsigned long long>(PeakRss()),
                    static_cast<unsigned long long>(baseline), reset ? 1 : 0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update-memory: %s\n", e.what());
        return 1;
    }
}

}  // namespace bench
