// The version check against the reference server on a large release: a
// server list of 20,000 entries, the package list in a zip package, and (for
// the re-digest row) 2 GiB of downloaded copies of 1 MiB that the MD5
// comparison re-digests: packaged files changed on the server whose good copy
// is already in the persistent directory. Compared with md5sum over the same
// files; the bookkeeping row runs the same lists with no copy to re-digest.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Harness.h"
#include "Net.h"
#include "World.h"
#include "versioning/VersionHelper.h"
#include "versioning/VersionMgr.h"

namespace bench {
namespace {

constexpr int kEntries = 20000;
constexpr uint64_t kCopySize = 1 << 20;

std::string EntryPath(int i) {
    return "bundles/group" + std::to_string(i % 64) + "/asset" + std::to_string(i) + ".ab";
}

// One release on disk: of the entries, the first `copies` changed on the
// server with a good downloaded copy; of the rest, three in four are unchanged
// in the package (no digest needed) and one in four is new (no copy: fetched).
struct Release {
    fs::path root, data, contentDir;
    std::string package;
    std::vector<std::string> copyFiles;
    std::vector<std::string> copyDigests;
    size_t toFetch = 0;

    Release(const fs::path& dir, int copies) : root(dir) {
        data = root / "data";
        contentDir = root / "content";
        std::vector<std::pair<std::string, std::string>> server, packaged;
        for (int i = 0; i < kEntries; ++i) {
            std::string path = EntryPath(i);
            std::string md5 = Md5Hex("server " + std::to_string(i));
            if (i < copies) {
                std::string bytes = RandomBytes(kCopySize, 900 + static_cast<uint64_t>(i));
                md5 = Md5Hex(bytes);
                WriteFile(data / path, bytes);
                copyFiles.push_back((data / path).string());
                copyDigests.push_back(md5);
                packaged.emplace_back(path, Md5Hex("old " + std::to_string(i)));
            } else if (i % 4 != 3) {
                packaged.emplace_back(path, md5);
            } else {
                ++toFetch;
            }
            server.emplace_back(path, md5);
        }
        ReplaceFile(contentDir / "Version.txt", ListText("1.0.3", server));
        package = WritePackage(root / "app.apk", ListText("1.0.2", packaged));
    }
};

struct CheckRun {
    double seconds = 0;
    FrameStats frames;
};

// One whole check on a fresh manager: StartCheckVersion to its callback.
CheckRun RunCheck(const Release& r, const std::string& serverBase) {
    World w(r.data, r.package, serverBase);
    Game::VersionMgr& m = w.NewManager();
    CheckRun run;
    bool fetch = false;
    run.seconds = Seconds([&] { fetch = w.Check(&run.frames); });
    if (fetch != (r.toFetch > 0) || m.listNeedUpdate().size() != r.toFetch ||
        m.listFile().size() != static_cast<size_t>(kEntries))
        throw std::runtime_error("the check did not come to the expected decision");
    return run;
}

// `xargs -P<cores> -n<batch> md5sum`: one md5sum process per batch, up to one per core
// at a time; the output in batch order.
void Md5sum(const std::vector<std::string>& files, std::string* out = nullptr) {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Enough batches to keep every core busy to the end, short argument lists.
    const size_t batch =
        std::clamp<size_t>((files.size() + 4 * cores - 1) / (4 * cores), 1, 256);
    const size_t batches = (files.size() + batch - 1) / batch;
    std::vector<std::string> parts(batches);
    std::atomic<size_t> next{0};
    std::mutex failMutex;
    std::string failure;
    auto worker = [&] {
        for (size_t b; (b = next.fetch_add(1)) < batches;) {
            std::vector<std::string> args = {"md5sum"};
            for (size_t j = b * batch; j < std::min(files.size(), (b + 1) * batch); ++j)
                args.push_back(files[j]);
            try {
                RunProcess(args, out ? &parts[b] : nullptr);
            } catch (const std::exception& e) {
                std::lock_guard lock(failMutex);
                failure = e.what();
            }
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::min(cores, batches); ++i) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    if (!failure.empty()) throw std::runtime_error(failure);
    if (out)
        for (auto& part : parts) *out += part;
}

// How many MiB of copies fit: the copies need room on disk (and should fit the
// page cache, so the rows compare hashing rather than the disk).
uint64_t CopiesThatFit(Harness& h, const fs::path& root, uint64_t wantedMiB, Row& row) {
    const uint64_t margin = 1ull << 30;
    auto space = fs::space(root);
    uint64_t wanted = wantedMiB << 20;
    if (space.available >= wanted + margin) return wantedMiB;
    uint64_t fits = space.available > margin ? (space.available - margin) >> 20 : 0;
    uint64_t mib = std::max<uint64_t>(64, fits);
    row.Note("scaled down from " + std::to_string(wantedMiB) + " MiB to " + std::to_string(mib) +
             " MiB: " + std::to_string(space.available >> 20) + " MiB free");
    return mib;
}

}  // namespace

void RunCheckRows(Harness& h) {
    TempDir root(h, "check");
    Row redigest, books, frame;
    redigest.id = "check.redigest";
    redigest.name = "check, re-digest";
    redigest.figure = "throughput shell / xargs -P<cores> md5sum";
    redigest.unit = "x";
    redigest.target = Target::AtLeast(0.8, ">= 0.8");
    redigest.reference = "`xargs -P" + std::to_string(std::max(1u, std::thread::hardware_concurrency())) +
                         " md5sum` over the same files (page cache warm for both)";
    frame.id = "check.frame";
    frame.name = "check, longest frame";
    frame.figure = "longest frame during the re-digest check";
    frame.unit = "ms";
    frame.decimals = 2;
    frame.target = Target::AtMost(50, "<= 50 ms");
    frame.shell = "the re-digest row's checks (copies hashed on the hashing pool, the frames going on)";
    books.id = "check.bookkeeping";
    books.name = "check, bookkeeping";
    books.figure = "check time, nothing to hash";
    books.unit = "ms";
    books.decimals = 2;
    books.target = Target::AtMost(50, "< 50 ms");
    books.shell = "VersionMgr::StartCheckVersion to its callback over the same " +
                  std::to_string(kEntries) +
                  "-entry lists without copies (query, list fetch, package read, comparison; "
                  "engine ticking flat out)";
    const bool wantRedigest = h.Wants("check.redigest"), wantBooks = h.Wants("check.bookkeeping");
    bool redigestDone = !wantRedigest, booksDone = !wantBooks;
    try {
        if (wantRedigest && !HaveCommand("md5sum"))
            throw std::runtime_error("the md5sum command is missing");
        uint64_t mib = wantRedigest
                           ? CopiesThatFit(h, root.path(),
                                           h.options.quick ? 256 : h.options.redigestMiB, redigest)
                           : 0;
        const int copies = static_cast<int>(std::min<uint64_t>(mib, kEntries));
        redigest.shell = "VersionMgr::StartCheckVersion to its callback, " +
                         std::to_string(kEntries) + "-entry server list, " +
                         std::to_string(copies) + " downloaded copies of 1 MiB to re-digest " +
                         "(engine ticking flat out)";
        Release bare(root / "bare", 0);
        std::unique_ptr<Release> full;
        if (wantRedigest) full = std::make_unique<Release>(root / "full", copies);
        ::sync();  // no write-back of the new files during the timings
        // One server over both releases' lists: each release names its own folder.
        auto server = ServeRelease(root.path() / "bare" / "content", {"--no-ngister-check"});
        std::unique_ptr<plat::http::ServerProcess> fullServer;
        if (full) fullServer = ServeRelease(full->contentDir, {"--no-ngister-check"});

        if (wantBooks) {
            RunCheck(bare, server->baseUrl());  // untimed: page cache, connections
            std::vector<double> busy, idle, longest;
            // Short runs: more of them for a steady median.
            for (int i = 0; i < 2 * h.Repeats(); ++i) {
                CheckRun run = RunCheck(bare, server->baseUrl());
                books.samples.push_back(run.seconds * 1e3);
                busy.push_back(run.frames.busySeconds);
                idle.push_back(run.frames.idleSeconds);
                longest.push_back(run.frames.longestFrame);
            }
            books.Context("main-thread work", Ms(Summarise(busy).median));
            books.Context("waiting for the servers", Ms(Summarise(idle).median));
            books.Context("longest frame", Ms(Summarise(longest).median));
            h.report.Add(std::move(books));
            booksDone = true;
        }
        if (full) {
            std::string sums;
            Md5sum(full->copyFiles, &sums);  // warms the page cache for both sides
            for (size_t i = 0; i < full->copyFiles.size(); ++i)
                if (sums.find(full->copyDigests[i] + "  " + full->copyFiles[i]) ==
                    std::string::npos)
                    throw std::runtime_error("md5sum disagrees on " + full->copyFiles[i]);
            RunCheck(*full, fullServer->baseUrl());
            std::vector<double> shellSec, refSec, digestSec;
            for (int i = 0; i < h.Repeats(); ++i) {
                CheckRun run = RunCheck(*full, fullServer->baseUrl());
                shellSec.push_back(run.seconds);
                frame.samples.push_back(run.frames.longestFrame * 1e3);
                refSec.push_back(Seconds([&] { Md5sum(full->copyFiles); }));
                redigest.samples.push_back(refSec.back() / shellSec.back());
                digestSec.push_back(Seconds([&] {
                    for (const auto& f : full->copyFiles) Game::VersionHelper::GetMd5Val(f);
                }));
            }
            const double bytes = static_cast<double>(kCopySize) * copies;
            redigest.Context("shell", MiBps(bytes, Summarise(shellSec).median));
            redigest.Context("md5sum", MiBps(bytes, Summarise(refSec).median));
            redigest.Context("its digests alone (VersionHelper::GetMd5Val)",
                             MiBps(bytes, Summarise(digestSec).median));
            h.report.Add(std::move(redigest));
            h.report.Add(std::move(frame));
            redigestDone = true;
        }
    } catch (const std::exception& e) {
        if (!booksDone) h.report.Fail(std::move(books), e.what());
        if (!redigestDone) {
            if (redigest.shell.empty()) redigest.shell = "the version check re-digesting copies";
            h.report.Fail(std::move(redigest), e.what());
            h.report.Fail(std::move(frame), e.what());
        }
    }
}

}  // namespace bench
