// The update download of the version manager against the reference server:
// large files against curl with one and with several files in flight, the
// longest frame, many small files at 70 fps against curl, the peak resident
// memory while one very large file comes in (in a child process, so nothing
// else of the harness counts), the bytes a resumed download fetches, the requests
// for files a killed launch left whole on disk, and the real player end to end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Harness.h"
#include "Net.h"
#include "World.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/GameObject.h"
#include "platform/http/BodyFile.h"
#include "platform/http/WebRequest.h"
#include "versioning/DownloadMgr.h"
#include "versioning/DownloadWindow.h"
#include "versioning/RetryPolicy.h"
#include "versioning/VersionMgr.h"

namespace bench {
namespace {

constexpr int kLargeCount = 4;

// The shift turns MiB into bytes: 16 << 20 is 16777216. With four files, a full run moves 256 MiB
// and a quick one 64 MiB.
uint64_t LargeSize(const Harness& h) {
    return (h.options.quick ? 16ull : 64ull) << 20;
}

// Runs the check on a fresh manager over an empty persistent directory and
// makes sure it found `expected` files to fetch.
void FreshCheck(World& w, size_t expected) {
    Game::VersionMgr& m = w.NewManager();
    if (!w.Check()) throw std::runtime_error("the check found nothing to fetch");
    // An exact count is required, because a list that is too short or too long would change the
    // bytes moved and make the ratio against curl meaningless.
    if (m.listNeedUpdate().size() != expected)
        throw std::runtime_error("the check found " + std::to_string(m.listNeedUpdate().size()) +
                                 " files to fetch, not " + std::to_string(expected));
}

// An error from the removal is ignored, but failing to create the directory throws and ends the
// row.
void ClearDir(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
}

// Confirms that each file is there under its final name with the expected size, so a download that
// stopped early can't pass as a fast one. The content isn't digested again here.
void CheckStored(const fs::path& dataDir,
                 const std::vector<std::pair<std::string, std::string>>& entries, uint64_t size) {
    for (const auto& [path, md5] : entries)
        if (!fs::exists(dataDir / path) || fs::file_size(dataDir / path) != size)
            throw std::runtime_error("the download did not store " + path);
}

// Read from the product's own settings, so the rows' texts, the shell runs and curl's parallel
// limit follow the default when it changes.
int DefaultConcurrency() {
    return Game::DownloadWindow::DefaultSettings().concurrency;
}

// Measures several rows from one release and one server. Each round runs curl and then the shell
// for each setting in turn, so a slow spell of the machine tends to hit both sides of a ratio. The
// longest-frame row has no run of its own: it takes its samples from the 70 fps download.
void LargeRows(Harness& h, const fs::path& root) {
    const uint64_t size = LargeSize(h);
    const std::string sizeText = std::to_string(size >> 20) + " MiB";
    const int k = DefaultConcurrency();
    Row one, many, at70, longest;
    one.id = "update.large.k1";
    one.name = "update, large, K=1";
    one.figure = "throughput shell / curl";
    one.unit = "x";
    one.target = Target::AtLeast(0.95, ">= 0.95");
    one.shell = "VersionMgr::DownLoadFiles of " + std::to_string(kLargeCount) + " x " + sizeText +
                " with one file in flight (streamed to disk, MD5 on the pool, rename, flush in "
                "the background), engine ticking flat out";
    one.reference =
        "one curl process fetching the same URLs one after another into files (-o, no fsync)";
    // Copied before one gets its samples and context, so many and at70 inherit the figure, unit
    // and curl reference but start out empty.
    many = one;
    many.id = "update.large";
    many.name = "update, large, K=" + std::to_string(k);
    many.target = Target::AtLeast(1.2, ">= 1.20");
    many.shell = "the same with the default " + std::to_string(k) + " files in flight";
    at70 = many;
    at70.id = "update.large.70fps";
    at70.name = "update, large, 70 fps";
    at70.target = Target::Report();
    at70.shell = "the same with the engine at 70 frames per second (as in the launch)";
    longest.id = "update.frame";
    longest.name = "update, longest frame";
    longest.figure = "longest frame during the download";
    longest.unit = "ms";
    longest.decimals = 2;
    longest.target = Target::AtMost(50, "<= 50 ms");
    longest.shell = "the 70 fps download above: the longest engine frame";

    std::vector<Row> links;
    // Marks the rows already handed to the report. They have been moved from by then, so the catch
    // block must not fail them a second time.
    bool done[3] = {false, false, false};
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

        // One timed shell download into an emptied folder. The version check and the sync come
        // before the clock starts, and the check of the stored files comes after it stops, so the
        // result is download time alone. An fps of 0 lets the engine tick without a frame limit.
        auto shellRun = [&](int fps, int files, FrameStats* stats) {
            ClearDir(data);
            World w(data, package, server->baseUrl());
            FreshCheck(w, entries.size());
            w.manager().SetConcurrency(files);
            ::sync();  // no write-back of earlier runs during this one
            double s = Seconds([&] { w.Download(fps, stats); });
            CheckStored(data, entries, size);
            return s;
        };
        auto curlRun = [&] {
            // The old outputs go first, so curl creates its files anew each time, as the shell
            // does in its cleared folder.
            for (const auto& o : outputs) fs::remove(o);
            ::sync();
            return CurlFetch(urls, outputs);
        };
        shellRun(0, k, nullptr);  // untimed: page cache, server threads
        curlRun();
        // Each row takes its own reference sample, just before its own run.
        std::vector<double> oneSec, manySec, at70Sec, curlSec, curlManySec, curl70Sec;
        for (int i = 0; i < h.Repeats(); ++i) {
            curlSec.push_back(curlRun());
            oneSec.push_back(shellRun(0, 1, nullptr));
            curlManySec.push_back(curlRun());
            manySec.push_back(shellRun(0, k, nullptr));
            curl70Sec.push_back(curlRun());
            FrameStats stats;
            at70Sec.push_back(shellRun(70, k, &stats));
            // Both sides move the same bytes, so the throughput ratio is the inverse ratio of the
            // times: curl at 2.0 s against the shell at 1.6 s gives 1.25, above the 1.20 asked of
            // the default setting.
            one.samples.push_back(curlSec.back() / oneSec.back());
            many.samples.push_back(curlManySec.back() / manySec.back());
            at70.samples.push_back(curl70Sec.back() / at70Sec.back());
            // The frame time is in seconds and the row is in milliseconds, so 0.012 becomes 12.
            longest.samples.push_back(stats.longestFrame * 1000);
        }
        const double curlRate = bytes / Summarise(curlSec).median;
        one.Context("shell", MiBps(bytes, Summarise(oneSec).median));
        one.Context("curl", MiBps(bytes, Summarise(curlSec).median));
        {
            // One stream is digested on one thread: with K=1 no design goes past this.
            std::string block = RandomBytes(size, 3);
            std::vector<double> md5Sec;
            for (int i = 0; i < 3; ++i)
                md5Sec.push_back(Seconds([&] { (void)plat::engine::Md5Of(block); }));
            const double md5Rate = static_cast<double>(size) / Summarise(md5Sec).median;
            one.Context("MD5 in memory",
                        MiBps(static_cast<double>(size), Summarise(md5Sec).median));
            // A value below 1 means that hashing one stream is slower than curl's transfer: an MD5
            // rate of 600 MiB/s against curl at 800 MiB/s gives 0.75.
            one.Context("digest ceiling for one stream (MD5 rate / curl)",
                        Fixed(md5Rate / curlRate, 2));
        }
        {
            // The same one-file-at-a-time road over a link slower than one digest stream
            // (as every phone's network is): the digest then keeps up with the bytes.
            Row link;
            link.figure = one.figure;
            link.unit = one.unit;
            link.target = one.target;
            link.id = "update.large.k1.link";
            link.name = "update, K=1, 64 MiB/s link";
            link.shell = "the K=1 download with the server sending at most 64 MiB/s per connection";
            link.reference = "one curl process, the same link";
            std::string path = urls.front().substr(urls.front().find('/', 8));
            server->AddFault(R"({"path":")" + path.substr(0, path.rfind('/') + 1) +
                             R"(*","kind":"throttle","rate":67108864})");
            std::vector<double> linkShell, linkCurl;
            // Capped at three rounds because the link makes them slow: 4 x 64 MiB one after
            // another at 64 MiB/s takes at least 4 s for each side.
            for (int i = 0; i < std::min(3, h.Repeats()); ++i) {
                linkCurl.push_back(curlRun());
                linkShell.push_back(shellRun(0, 1, nullptr));
                link.samples.push_back(linkCurl.back() / linkShell.back());
            }
            // The throttle was set after the unthrottled rows had taken their samples, and it is
            // lifted here so that it ends with this row.
            server->ClearFaults();
            link.Context("shell", MiBps(bytes, Summarise(linkShell).median));
            link.Context("curl", MiBps(bytes, Summarise(linkCurl).median));
            links.push_back(std::move(link));
        }
        many.Context("shell", MiBps(bytes, Summarise(manySec).median));
        many.Context("curl", MiBps(bytes, Summarise(curlManySec).median));
        at70.Context("shell", MiBps(bytes, Summarise(at70Sec).median));
        at70.Context("curl", MiBps(bytes, Summarise(curl70Sec).median));
        // The order of these calls is the order in the table. Each flag is set right after its row
        // is moved into the report, so an exception between two of them fails just the rows still
        // held here.
        h.report.Add(std::move(one));
        for (auto& link : links) h.report.Add(std::move(link));
        done[0] = true;
        h.report.Add(std::move(many));
        done[1] = true;
        h.report.Add(std::move(at70));
        done[2] = true;
        h.report.Add(std::move(longest));
    } catch (const std::exception& e) {
        if (!done[0]) h.report.Fail(std::move(one), e.what());
        if (!done[1]) h.report.Fail(std::move(many), e.what());
        if (!done[2]) h.report.Fail(std::move(at70), e.what());
        // Needs no flag: adding this row is the last step of the try block.
        h.report.Fail(std::move(longest), e.what());
    }
}

// Each sample comes from a new child process, since memory the harness or an earlier run had
// already taken would blur the peak. The child does the check and the download and reports its
// figures as text on standard output.
void MemoryRow(Harness& h, const fs::path& root) {
    const uint64_t size = (h.options.quick ? 64ull : 512ull) << 20;
    const std::string sizeText = std::to_string(size >> 20) + " MiB";
    Row memory;
    memory.id = "update.memory";
    memory.name = "update, memory";
    memory.figure = "peak resident, download minus before";
    memory.unit = "MiB";
    memory.decimals = 1;
    memory.target = Target::AtMost(64, "<= 64 MiB");
    memory.shell = "VmHWM of a child process over the download of one " + sizeText +
                   " file (peak reset after the check), minus its resident set before";
    memory.reference = "the same launch without the download (its resident set after the check)";
    try {
        const fs::path release = root / "memory-release";
        auto entries = WriteRelease(release, "1.0.1", 1, size, "huge/file", 300);
        const std::string package = WritePackage(root / "memory-app.apk", ListText("1.0.0", {}));
        auto server = ServeRelease(release, {"--no-ngister-check"});
        const fs::path data = root / "memory-data";
        std::vector<double> baselines, peaks;
        bool reset = true;
        for (int i = 0; i < h.Repeats(); ++i) {
            ClearDir(data);
            std::string out;
            // The last four arguments are what UpdateMemoryChild expects: data folder, package,
            // server address and the number of files the check must find, here 1.
            RunProcess({h.self.string(), "--child", "update-memory", data.string(), package,
                        server->baseUrl(), "1"},
                       &out, true);
            std::istringstream in(out);
            uint64_t peak = 0, baseline = 0;
            int resetOk = 0;
            // The order must match the child's printf: peak, baseline, then 1 or 0 for the reset.
            // Output that doesn't parse as three numbers fails the row and is quoted in the
            // reason.
            if (!(in >> peak >> baseline >> resetOk))
                throw std::runtime_error("the memory child printed: " + out);
            // One refused reset is enough to put the note on the row, since that run's peak may
            // date from before the download.
            reset &= resetOk != 0;
            // The values are unsigned, so a peak below the baseline is taken as 0 instead of
            // wrapping round to a huge number. A peak of 150 MiB over a baseline of 110 MiB gives
            // 40.
            memory.samples.push_back(static_cast<double>(peak > baseline ? peak - baseline : 0) /
                                     (1 << 20));
            baselines.push_back(static_cast<double>(baseline) / (1 << 20));
            peaks.push_back(static_cast<double>(peak) / (1 << 20));
        }
        memory.Context("resident before the download",
                       Fixed(Summarise(baselines).median, 1) + " MiB");
        memory.Context("peak during the download", Fixed(Summarise(peaks).median, 1) + " MiB");
        if (!reset)
            memory.Note(
                "the kernel refused to reset the peak: the figure is the child's whole-life peak");
        h.report.Add(std::move(memory));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(memory), e.what());
    }
}

// With files this small, the cost per file (request, create, rename) weighs more than the bytes.
// The target is judged against parallel curl with the same number of files in flight; the
// sequential curl run is context.
void SmallRow(Harness& h, const fs::path& root) {
    const int count = h.options.quick ? 1000 : 20000;
    const uint64_t size = 16 << 10;
    const int k = DefaultConcurrency();
    Row row;
    row.id = "update.small";
    row.name = "update, small files";
    row.figure = "throughput shell / curl";
    row.unit = "x";
    row.target = Target::AtLeast(0.7, ">= 0.70");
    row.shell = "VersionMgr::DownLoadFiles of " + std::to_string(count) +
                " x 16 KiB at 70 fps with the default " + std::to_string(k) + " files in flight";
    row.reference = "curl --parallel --parallel-max " + std::to_string(k) +
                    " fetching the same URLs into files (a config file of url/output pairs); "
                    "one sequential curl process beside it";
    try {
        if (!HaveCommand("curl")) throw std::runtime_error("the curl command is missing");
        const fs::path release = root / "small-release";
        auto entries = WriteRelease(release, "1.0.1", count, size, "small/f", 5000);
        const std::string package = WritePackage(root / "small-app.apk", ListText("1.0.0", {}));
        auto server = ServeRelease(release, {"--no-ngister-check"});
        const fs::path data = root / "small-data";
        std::vector<std::string> urls, outputs;
        for (size_t i = 0; i < entries.size(); ++i) {
            urls.push_back(server->contentBase() + entries[i].first);
            outputs.push_back((root / "small-curl" / ("f" + std::to_string(i))).string());
        }
        // A sync before each side: none writes back another's files.
        auto curlRun = [&](int parallel) {
            fs::remove_all(root / "small-curl");
            fs::create_directories(root / "small-curl");
            ::sync();
            return CurlFetchMany(urls, outputs, root / "small-curl.cfg", parallel);
        };
        std::vector<double> shellSec, curlSec, sequentialSec, longest, frames;
        for (int i = 0; i < h.Repeats(); ++i) {
            // A parallel count of 0 asks for the sequential fetch. It runs first, so the parallel
            // fetch used in the ratio comes right before the shell's own download.
            sequentialSec.push_back(curlRun(0));
            curlSec.push_back(curlRun(k));
            ClearDir(data);
            ::sync();
            // Built anew in each round and destroyed at its end, so no manager is alive when the
            // next round empties the folder.
            World w(data, package, server->baseUrl());
            FreshCheck(w, entries.size());
            FrameStats stats;
            int64_t n = 0;
            shellSec.push_back(Seconds([&] { n = w.Download(70, &stats); }));
            CheckStored(data, entries, size);
            row.samples.push_back(curlSec.back() / shellSec.back());
            longest.push_back(stats.longestFrame * 1000);
            frames.push_back(static_cast<double>(n));
        }
        const double bytes = static_cast<double>(size) * count;
        const double shellMedian = Summarise(shellSec).median;
        const double sequentialMedian = Summarise(sequentialSec).median;
        row.Context("shell", Ms(shellMedian) + ", " + MiBps(bytes, shellMedian));
        row.Context("curl --parallel-max " + std::to_string(k),
                    Ms(Summarise(curlSec).median) + ", " + MiBps(bytes, Summarise(curlSec).median));
        row.Context("sequential curl",
                    Ms(sequentialMedian) + ", " + MiBps(bytes, sequentialMedian));
        // Times are inverted to compare throughput: 12 s for sequential curl against 4 s for the
        // shell gives 3.00.
        row.Context("shell / sequential curl", Fixed(sequentialMedian / shellMedian, 2));
        row.Context("frames for the download", Fixed(Summarise(frames).median, 0));
        row.Context("longest frame", Fixed(Summarise(longest).median, 2) + " ms");
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(row), e.what());
    }
}

// Plays two launches over one data folder. The first is cut off at half the file, and the second
// must pick up the part left on disk; the sample is what the second one fetched, as a share of the
// file.
void ResumeRow(Harness& h, const fs::path& root) {
    const uint64_t size = (h.options.quick ? 32ull : 256ull) << 20;
    Row row;
    row.id = "update.resume";
    row.name = "update, resume";
    row.figure = "bytes fetched by the second run / file";
    row.unit = "x";
    row.target = Target::AtMost(0.55, "<= 0.55");
    row.shell = "a " + std::to_string(size >> 20) +
                " MiB file whose first download breaks off at half (the panel), then a new "
                "launch: the bytes the second download fetched";
    row.reference = "the file's size";
    try {
        const fs::path release = root / "resume-release";
        auto entries = WriteRelease(release, "1.0.1", 1, size, "cut/file", 700);
        const std::string package = WritePackage(root / "resume-app.apk", ListText("1.0.0", {}));
        auto server = ServeRelease(release, {"--no-ngister-check"});
        const fs::path data = root / "resume-data";
        std::vector<double> seconds;
        for (int i = 0; i < h.Repeats(); ++i) {
            ClearDir(data);
            // The drop applies to one request and comes after half the file: for 256 MiB that is
            // after 134217728 bytes.
            server->AddFault(R"({"path":"/res/)" + entries[0].first +
                             R"(","kind":"drop","count":1,"after":)" + std::to_string(size / 2) +
                             "}");
            {
                // The inner scope ends the first launch before the second opens the same folder.
                World first(data, package, server->baseUrl());
                FreshCheck(first, 1);
                Game::RetrySettings once;
                // One failure must already bring up the panel. With more allowed, the first launch
                // would retry, and as the drop is used up after one request it could finish the
                // file itself.
                once.maxFailures = 1;
                first.manager().SetRetryPolicy(Game::RetryPolicy(once));
                if (first.DownloadUntilPanel())
                    throw std::runtime_error("the first download was not cut off");
            }
            server->ClearFaults();
            World second(data, package, server->baseUrl());
            // The half-fetched file must still count as one to fetch; if the check took it for
            // stored, the resume would not be measured at all.
            FreshCheck(second, 1);
            seconds.push_back(Seconds([&] { second.Download(0); }));
            CheckStored(data, entries, size);
            auto b = second.manager().downloadBytes();
            // The kept bytes come from the first launch and are taken off: with 256 MiB done and
            // 128 MiB kept the sample is 0.5, within the 0.55 allowed. Fetching the whole file
            // again would give 1.
            row.samples.push_back(static_cast<double>(b.done - b.kept) / static_cast<double>(size));
        }
        row.Context("file", std::to_string(size >> 20) + " MiB");
        row.Context("the second download", Ms(Summarise(seconds).median));
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(row), e.what());
    }
}

// A child process of the harness, killed (SIGKILL) when it goes out of scope, as a
// phone's system ends an app.
class KilledChild {
public:
    // The argument pointers borrow the caller's strings, which have to live just until posix_spawn
    // returns. No search of PATH is made, so argv[0] must be a usable path, and argv must not be
    // empty.
    explicit KilledChild(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's output is discarded so that it doesn't mix with the harness's own.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number instead of setting errno. Throwing from the
        // constructor also means the destructor won't run, so kill is not called with a pid of -1,
        // which would signal every process the user may signal.
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    ~KilledChild() {
        // A child that has ended was reaped by this call, and its pid may already belong to
        // another process, so it must not be signalled.
        if (Ended()) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, retrying when a signal interrupts the wait. After
        // this it can't write to the data folder any more, which the next launch depends on.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A copy would kill and wait for the same pid a second time.
    KilledChild(const KilledChild&) = delete;
    KilledChild& operator=(const KilledChild&) = delete;
    bool Ended() {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. Once it returns the pid the child
        // is reaped, so the result is remembered; asking again would fail.
        if (!ended_ && ::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
        return ended_;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

// Files that lay whole on disk behind a slow one, waiting for their turn to be stored,
// when the launch was killed: the next launch stores them without asking for them.
void WholePartialsRow(Harness& h, const fs::path& root) {
    const int count = h.options.quick ? 16 : 48;
    const uint64_t size = 1 << 20, slowSize = (h.options.quick ? 16ull : 64ull) << 20;
    // At 16 MiB/s the slow file takes about 4 s for 64 MiB, or 1 s for the 16 MiB of a quick run.
    // The files behind it have to arrive within that time.
    const uint64_t rate = 16 << 20;
    Row row;
    row.id = "update.resume.whole";
    row.name = "update, whole partials";
    row.figure = "requests for the files whole at the kill";
    row.unit = "";
    row.decimals = 0;
    // A count judged for equality with 0: a median of even one request misses the target.
    row.target = Target::Equal(0, 0, "0");
    row.shell = "a launch killed (SIGKILL) while " + std::to_string(count) +
                " x 1 MiB files lay whole on disk behind a " + std::to_string(slowSize >> 20) +
                " MiB file the server sent at 16 MiB/s, then a new launch (the list's sizes "
                "beside the list): the requests it made for those files";
    row.reference = "the files whole at the kill (each was asked for again before: a Range "
                    "request answered 416)";
    try {
        const fs::path release = root / "whole-release";
        auto entries = WriteRelease(release, "1.0.1", 1, slowSize, "slow/file", 800);
        auto behind = WriteRelease(release, "1.0.1", count, size, "whole/f", 900);
        // The slow file stays at index 0, ahead of the others. The fault and the checks below rely
        // on that place.
        entries.insert(entries.end(), behind.begin(), behind.end());
        // The two groups were written by separate calls, so the list is replaced by one that names
        // them all under one version.
        ReplaceFile(release / "Version.txt", ListText("1.0.1", entries));
        // The sizes file has a version line and then one "path,size" line per file, in the same
        // order as the list.
        std::string sizes = "version,1.0.1\n" + entries[0].first + "," + std::to_string(slowSize) + "\n";
        for (const auto& [path, md5] : behind) sizes += path + "," + std::to_string(size) + "\n";
        ReplaceFile(release / "Version.txt.sizes", sizes);
        const std::string package = WritePackage(root / "whole-app.apk", ListText("1.0.0", {}));
        auto server = ServeRelease(release, {"--no-ngister-check"});
        const fs::path data = root / "whole-data";
        const double total = static_cast<double>(slowSize + size * static_cast<uint64_t>(count));
        // Counts the files that are complete but still under their partial name, which is derived
        // from the final path and the MD5. A partial that doesn't exist yet sets ec and counts as
        // 0 instead of throwing.
        auto wholeOnDisk = [&] {
            int n = 0;
            std::error_code ec;
            for (const auto& [path, md5] : behind)
                n += fs::file_size(plat::http::PartialPathFor((data / path).string(), md5), ec) ==
                             size && !ec;
            return n;
        };
        std::vector<double> whole, fetched, seconds;
        for (int i = 0; i < h.Repeats(); ++i) {
            ClearDir(data);
            // The throttle holds for one request, so it slows the first launch and is used up when
            // the second asks for the same file.
            server->AddFault(R"({"path":"/res/)" + entries[0].first +
                             R"(","kind":"throttle","count":1,"rate":)" + std::to_string(rate) + "}");
            {
                KilledChild first({h.self.string(), "--child", "update-hold", data.string(), package,
                             server->baseUrl(), std::to_string(entries.size())});
                // If the slow file finished too early, the others would be stored and lose their
                // partial names, and the count could not be reached. The deadline and the check
                // for an ended child turn that into a failed row instead of an endless wait.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (wholeOnDisk() < count) {
                    if (std::chrono::steady_clock::now() > until || first.Ended())
                        throw std::runtime_error("the files behind the slow one did not arrive");
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }  // killed
            // Counted again after the kill, so the context shows what the second launch really
            // found on disk.
            whole.push_back(wholeOnDisk());
            server->ClearFaults();
            // The first launch asked for these same files. Its requests must be cleared after it
            // is dead and before the second launch starts, or they would count against the target
            // of 0.
            server->ResetStats();
            World second(data, package, server->baseUrl());
            // All files are still expected in the list: a whole partial hasn't been stored under
            // its final name, so the check has to name it again. The saving shows in the download,
            // not here.
            FreshCheck(second, entries.size());
            seconds.push_back(Seconds([&] { second.Download(0); }));
            // CheckStored takes one size for all its entries, so the slow file and the 1 MiB files
            // need separate calls.
            CheckStored(data, {entries[0]}, slowSize);
            CheckStored(data, behind, size);
            auto stats = server->Stats();
            uint64_t asked = 0;
            // Requests are summed over the small files alone; the slow file may be asked for again
            // without spoiling the figure.
            for (const auto& [path, md5] : behind) asked += stats.Count("/res/" + path);
            row.samples.push_back(static_cast<double>(asked));
            auto b = second.manager().downloadBytes();
            // A share of the whole release. With 64 MiB slow and 48 MiB behind it, fetching the
            // slow file in full and nothing else gives 64 / 112, about 0.571; what was kept of the
            // slow file lowers that.
            fetched.push_back(static_cast<double>(b.done - b.kept) / total);
        }
        row.Context("files whole at the kill", Fixed(Summarise(whole).median, 0) + " of " +
                                                   std::to_string(count));
        row.Context("bytes the second launch fetched / the release", Fixed(Summarise(fetched).median, 3));
        row.Context("its download", Ms(Summarise(seconds).median));
        h.report.Add(std::move(row));
    } catch (const std::exception& e) {
        h.report.Fail(std::move(row), e.what());
    }
}

}  // namespace

void RunUpdateRows(Harness& h) {
    TempDir root(h, "update");
    // Either name runs the whole group, because the longest frame is taken from the same downloads
    // as the throughput rows.
    if (h.Wants("update.large") || h.Wants("update.frame")) LargeRows(h, root.path());
    if (h.Wants("update.memory")) MemoryRow(h, root.path());
    if (h.Wants("update.small")) SmallRow(h, root.path());
    if (h.Wants("update.resume")) ResumeRow(h, root.path());
    if (h.Wants("update.resume.whole")) WholePartialsRow(h, root.path());
    if (h.Wants("update.player")) RunPlayerRow(h, root.path());
}

// Runs the update download until the process is killed (the whole-partials row).
int UpdateHoldChild(const std::vector<std::string>& args) {
    // Exit code 2 stands for a wrong number of arguments and 1 for a failure while running.
    if (args.size() != 4) return 2;
    try {
        World w(args[0], args[1], args[2]);
        FreshCheck(w, std::stoul(args[3]));
        // The parent normally kills the process during this call; reaching the return means the
        // download finished first, which the parent sees as an ended child.
        w.Download(0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update-hold: %s\n", e.what());
        return 1;
    }
}

// The child side of the memory row. Its standard output is parsed by MemoryRow, so the result line
// must be the first thing printed there, and errors go to standard error.
int UpdateMemoryChild(const std::vector<std::string>& args) {
    if (args.size() != 4) return 2;
    try {
        World w(args[0], args[1], args[2]);
        FreshCheck(w, std::stoul(args[3]));
        // Reset after the check, so memory used for start-up and the file list doesn't count as
        // the download's peak. The baseline is read next, before the download allocates anything.
        bool reset = ResetPeakRss();
        uint64_t baseline = CurrentRss();
        w.Download(0);
        // The casts match %llu, since uint64_t is a different type from unsigned long long on some
        // platforms.
        std::printf("%llu %llu %d\n", static_cast<unsigned long long>(PeakRss()),
                    static_cast<unsigned long long>(baseline), reset ? 1 : 0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update-memory: %s\n", e.what());
        return 1;
    }
}

}  // namespace bench
