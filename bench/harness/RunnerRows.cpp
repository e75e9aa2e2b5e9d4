// The download runner (DownloadMgr) on an engine ticking as fast as it can,
// fetching from the reference server one file after another, against curl
// fetching the same URLs one after another in one process.
#include <stdexcept>

#include "Harness.h"
#include "Net.h"
#include "platform/http/WebRequest.h"
#include "versioning/DownloadMgr.h"

namespace bench {
namespace {

// Seconds for the runner to fetch `urls` in order, each body checked for its size.
double RunnerFetch(const fs::path& dataDir, const std::vector<std::string>& urls,
                   size_t expectedSize) {
    // Each call gets its own engine and manager, built before the clock starts, so their set-up is
    // not part of the returned time.
    auto engine = RealClockEngine(dataDir);
    auto* mgr = engine->CreateObject("DownloadMgr")->AddComponent<Game::DownloadMgr>();
    size_t next = 0;
    bool finished = false;
    std::string failure;
    // Held in a std::function so the lambda can call itself by name. Each completion starts the
    // next download, which keeps exactly one file in flight, like curl working through its list.
    std::function<void()> fetchNext = [&] {
        mgr->Download(
            urls[next],
            [&](plat::http::WebRequest* r) {
                // A missing request or a body of the wrong size ends the whole run at the first
                // bad file. The test comes before next is advanced, so the message names the right
                // URL.
                if (!r || r->bytes().size() != expectedSize) {
                    failure = "download " + urls[next] + " failed";
                    finished = true;
                    return;
                }
                // With four URLs the fourth completion raises next to 4 and ends the run; after
                // the earlier ones the next download starts from inside this callback.
                if (++next == urls.size())
                    finished = true;
                else
                    fetchNext();
            },
            -1);
    };
    // The first request is issued inside the timed part. The rest follow from callbacks while the
    // engine ticks, until finished is set or the tick loop times out.
    double seconds = Seconds([&] {
        fetchNext();
        TickFlatOut(*engine, [&] { return finished; });
    });
    // The callback only records the failure; it is thrown here, after ticking has stopped, so the
    // exception does not have to pass through the engine's frame.
    if (!failure.empty()) throw std::runtime_error(failure);
    return seconds;
}

}  // namespace

void RunDownloadRunnerRows(Harness& h) {
    if (!h.Wants("runner")) return;
    Row large, small;
    const int largeCount = 4;
    const uint64_t largeSize = (h.options.quick ? 16ull : 64ull) << 20;
    const int smallCount = 200;
    const uint64_t smallSize = 64 << 10;
    large.id = "runner.large";
    large.name = "runner, large files";
    large.figure = "throughput shell / curl";
    large.unit = "x";
    large.target = Target::AtLeast(0.9, ">= 0.90");
    large.shell = "DownloadMgr::Download of " + std::to_string(largeCount) + " x " +
                  std::to_string(largeSize >> 20) +
                  " MiB, one after another, engine ticking flat out";
    large.reference = "one curl process fetching the same URLs in order (-o /dev/null)";
    small.id = "runner.small";
    small.name = "runner, small files";
    small.figure = "time per request shell / curl";
    small.unit = "x";
    small.target = Target::Report();
    small.shell = "DownloadMgr::Download of " + std::to_string(smallCount) +
                  " x 64 KiB, one after another, engine ticking flat out";
    small.reference = "one curl process fetching the same URLs in order (process start included)";
    // Tells the handler below whether the large row is already settled. After Add the row has been
    // moved from and must not be reported a second time.
    bool largeDone = false;
    try {
        if (!HaveCommand("curl")) throw std::runtime_error("the curl command is missing");
        TempDir dir(h, "runner");
        const fs::path release = dir / "release";
        std::vector<std::string> largeNames, smallNames;
        for (int i = 0; i < largeCount; ++i) {
            largeNames.push_back("big/file" + std::to_string(i) + ".ab");
            WriteRandomFile(release / largeNames.back(), largeSize, 100 + i);
        }
        for (int i = 0; i < smallCount; ++i) {
            smallNames.push_back("small/file" + std::to_string(i) + ".ab");
            WriteFile(release / smallNames.back(), RandomBytes(smallSize, 1000 + i));
        }
        auto server = ServeRelease(release);
        // The names are relative to the release folder, so the same string gives the file's path
        // on disk and, behind contentBase(), its URL.
        auto urlsOf = [&](const std::vector<std::string>& names) {
            std::vector<std::string> urls;
            for (const auto& n : names) urls.push_back(server->contentBase() + n);
            return urls;
        };
        const auto largeUrls = urlsOf(largeNames), smallUrls = urlsOf(smallNames);
        // CurlFetch needs one output for each URL, so the list is as long as the URL list even
        // though every body is dropped.
        const std::vector<std::string> devNullLarge(largeUrls.size(), "/dev/null");
        const std::vector<std::string> devNullSmall(smallUrls.size(), "/dev/null");
        fs::create_directories(dir / "data");

        std::vector<double> shellSec, curlSec;
        if (h.Wants("runner.large")) {
            // One untimed pass each: page cache, server threads and connection set-up.
            RunnerFetch(dir / "data", largeUrls, largeSize);
            CurlFetch(largeUrls, devNullLarge);
            // The two sides alternate, so a slow spell of the machine falls on both. Since both
            // move the same bytes, curl time over shell time is the throughput ratio: 2.0 s
            // against 2.5 s gives 0.80, short of the 0.90 target.
            for (int i = 0; i < h.Repeats(); ++i) {
                shellSec.push_back(RunnerFetch(dir / "data", largeUrls, largeSize));
                curlSec.push_back(CurlFetch(largeUrls, devNullLarge));
                large.samples.push_back(curlSec.back() / shellSec.back());
            }
            const double largeBytes = static_cast<double>(largeSize) * largeCount;
            large.Context("shell", MiBps(largeBytes, Summarise(shellSec).median));
            large.Context("curl", MiBps(largeBytes, Summarise(curlSec).median));
            h.report.Add(std::move(large));
        }
        // Set even when the large row was not asked for; otherwise a failure among the small files
        // would be reported against it as well.
        largeDone = true;

        if (!h.Wants("runner.small")) return;
        RunnerFetch(dir / "data", smallUrls, smallSize);
        CurlFetch(smallUrls, devNullSmall);
        // The vectors are shared with the large row, and its times would distort the medians
        // below.
        shellSec.clear();
        curlSec.clear();
        for (int i = 0; i < h.Repeats(); ++i) {
            // Times are per request here, and the ratio is the other way up from the large row:
            // above 1 means the shell is slower. A run of 0.2 s over 200 files is 1000 us per
            // request.
            shellSec.push_back(RunnerFetch(dir / "data", smallUrls, smallSize) / smallCount);
            curlSec.push_back(CurlFetch(smallUrls, devNullSmall) / smallCount);
            small.samples.push_back(shellSec.back() / curlSec.back());
        }
        small.Context("shell", Fixed(Summarise(shellSec).median * 1e6, 0) + " us/request");
        small.Context("curl", Fixed(Summarise(curlSec).median * 1e6, 0) + " us/request");
        h.report.Add(std::move(small));
    } catch (const std::exception& e) {
        if (!largeDone) h.report.Fail(std::move(large), e.what());
        h.report.Fail(std::move(small), e.what());
    }
}

}  // namespace bench
