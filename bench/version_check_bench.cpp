// The version check on a large release: a server list of 20,000 entries, the
// package list in a zip package, and 2 GiB of downloaded copies that the MD5
// comparison re-digests (packaged files changed on the server whose good copy is
// already in the persistent directory). The update server and the content
// server are scripted (FakeTransport), so the time is the check's own.
//
// Compared in the same run against `md5sum` over the same files (warm cache for
// both): the check's throughput over the re-digested bytes should reach at
// least 0.95 of md5sum's; the check's work besides hashing (its run on the same
// lists with no copy to re-digest) should stay under 50 ms.
//
//   version_check_bench [--entries N] [--redigest-mib M] [--runs R] [--tmp DIR]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "launch/GameDefine.h"
#include "launch/GameEntry.h"
#include "net/NetUrl.h"
#include "packer/PackageWriter.h"
#include "platform/engine/Crypto.h"
#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/testing/FakeJavaSide.h"
#include "platform/testing/FakeTransport.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"
#include "versioning/DownloadConfig.h"
#include "versioning/VersionHelper.h"
#include "versioning/VersionMgr.h"

namespace fs = std::filesystem;
using plat::http::FakeTransport;

namespace {

constexpr double kThroughputTarget = 0.95;
constexpr double kOwnWorkTargetSeconds = 0.050;
constexpr uint64_t kCopySize = 1 << 20;  // each re-digested copy: 1 MiB
const char* const kResUrl = "http://cdn.bench/res/";

struct Options {
    size_t entries = 20000;
    uint64_t redigestMiB = 2048;
    int runs = 3;
    fs::path tmp = fs::temp_directory_path();
};

double Seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string Hex(const plat::engine::Md5Digest& d) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += k[b >> 4];
        s += k[b & 15];
    }
    return s;
}

// Writes incompressible bytes (xorshift64) and returns their digest.
std::string WriteRandomFile(const fs::path& path, uint64_t size, uint64_t seed) {
    std::string bytes(size, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&bytes[i], &x, 8);
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return Hex(plat::engine::Md5Of(bytes));
}

void RunMd5sum(const std::vector<std::string>& files) {
    // Batches keep the argument list short; one process per batch, as xargs would.
    constexpr size_t kBatch = 256;
    for (size_t i = 0; i < files.size(); i += kBatch) {
        std::vector<std::string> args = {"md5sum"};
        for (size_t j = i; j < std::min(files.size(), i + kBatch); ++j) args.push_back(files[j]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::fflush(stdout);  // the child must not write our buffered lines again
        pid_t pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout)) _exit(127);
            execvp("md5sum", argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("md5sum failed");
    }
}

// One release on disk and the scripted servers; RunCheck times one whole check.
class World {
public:
    World(const Options& o, const fs::path& root, bool withCopies) : root_(root) {
        fs::create_directories(root_ / "data");
        size_t copies = withCopies ? std::min<size_t>(o.entries, o.redigestMiB) : 0;
        std::string server = "version,1.0.3\n";
        std::string package = "version,1.0.2\n";
        for (size_t i = 0; i < o.entries; ++i) {
            std::string path =
                "bundles/group" + std::to_string(i % 64) + "/asset" + std::to_string(i) + ".ab";
            std::string serverMd5 = Hex(plat::engine::Md5Of("server " + std::to_string(i)));
            if (i < copies) {
                // Changed on the server; the download of an earlier run is current.
                fs::path copy = root_ / "data" / path;
                serverMd5 = WriteRandomFile(copy, kCopySize, i + 1);
                copyFiles_.push_back(copy.string());
                package += path + "," + Hex(plat::engine::Md5Of("old " + std::to_string(i))) + "\n";
            } else if (i % 4 != 3) {
                package += path + "," + serverMd5 + "\n";  // unchanged: no digest needed
            }  // else: new on the server, no copy: to be fetched
            server += path + "," + serverMd5 + "\n";
        }
        serverList_ = server;
        fs::path list = root_ / "pkg" / "Version.txt";
        fs::create_directories(list.parent_path());
        std::ofstream(list, std::ios::binary) << package;
        packer::WritePackage(root_ / "app.apk", {{"assets/VersionFile/Version.txt", list}});
    }

    const std::vector<std::string>& copyFiles() const { return copyFiles_; }

    // Seconds from StartCheckVersion to its callback, and the files it would fetch.
    std::pair<double, size_t> RunCheck() {
        Game::GameDefine::ResetForTests();
        Game::DownloadConfig::ResetForTests();
        SDK::SdkMgr::ResetForTests();
        auto fake = FakeTransport::Install();
        fake->On(Game::GameDefine::ServerURL() + "/u3dupdate*",
                 FakeTransport::Reply::Ok(std::string(R"({"ecp":0,"url":")") + kResUrl +
                                          R"(","data":{}})"));
        fake->On(std::string(kResUrl) + "Version.txt", FakeTransport::Reply::Ok(serverList_));
        plat::engine::EngineConfig config;
        config.persistentDataPath = (root_ / "data").string();
        config.streamingAssetsPath = "jar:file://" + (root_ / "app.apk").string() + "!/assets";
        plat::engine::Engine engine(std::move(config));
        auto java = std::make_shared<plat::java::FakeJavaSide>();
        java->Answer("getClientInfo", std::optional<std::string>("{}"));
        java->Answer("getNgister", std::optional<std::string>("bench"));
        SDK::SdkMgr::SetBackend(java);
        engine.CreateObject("Receiver")->AddComponent<SDK::SdkMono>();
        SDK::SdkMgr::Instance().Init();
        auto* launcher = engine.CreateObject("Launcher");
        launcher->SetActive(false);
        auto* entry = launcher->AddComponent<Game::GameEntry>();
        entry->netUrl = std::make_shared<Kavri::Url::NetUrl>();
        entry->netUrl->Init();
        Game::GameEntry::instance = entry;

        auto mgr = std::make_unique<Game::VersionMgr>();
        std::optional<bool> result;
        double seconds = Seconds([&] {
            mgr->StartCheckVersion([&](bool r) { result = r; });
            while (!result) engine.Tick(1.0 / 70);
        });
        size_t toFetch = mgr->listNeedUpdate().size();
        mgr.reset();
        Game::GameEntry::instance = nullptr;
        SDK::SdkMgr::ResetForTests();
        return {seconds, toFetch};
    }

private:
    fs::path root_;
    std::string serverList_;
    std::vector<std::string> copyFiles_;
};

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
            return argv[++i];
        };
        if (a == "--entries") {
            o.entries = std::stoul(next());
        } else if (a == "--redigest-mib") {
            o.redigestMiB = std::stoull(next());
        } else if (a == "--runs") {
            o.runs = std::max(1, std::stoi(next()));
        } else if (a == "--tmp") {
            o.tmp = next();
        } else {
            throw std::invalid_argument("unknown argument " + a +
                                        " (--entries N --redigest-mib M --runs R --tmp DIR)");
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    try {
        o = Parse(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "version_check_bench: " << e.what() << "\n";
        return 2;
    }
    plat::engine::Log::ClearSinks();  // the bridge's lines would only blur the timings
    std::random_device rd;
    fs::path root = o.tmp / ("version-check-bench-" + std::to_string(rd()));
    int status = 0;
    try {
        std::printf("preparing %zu entries, %llu MiB of downloaded copies in %s\n", o.entries,
                    static_cast<unsigned long long>(o.redigestMiB), root.c_str());
        World bare(o, root / "bare", false);
        World full(o, root / "full", true);
        const double bytes = static_cast<double>(full.copyFiles().size()) * kCopySize;

        ::sync();                     // no write-back of the new files during the timings
        RunMd5sum(full.copyFiles());  // warm the cache for both sides
        std::vector<double> own, check, md5sum, hashing;
        // The check without re-digesting is short: more runs for a steady median.
        for (int r = 0; r < 5 * o.runs; ++r) own.push_back(bare.RunCheck().first);
        size_t toFetch = 0;
        for (int r = 0; r < o.runs; ++r) {
            auto [seconds, n] = full.RunCheck();
            check.push_back(seconds);
            toFetch = n;
            md5sum.push_back(Seconds([&] { RunMd5sum(full.copyFiles()); }));
            hashing.push_back(Seconds([&] {
                for (const auto& f : full.copyFiles()) Game::VersionHelper::GetMd5Val(f);
            }));
        }
        double tOwn = Median(own), tCheck = Median(check), tMd5sum = Median(md5sum),
               tHash = Median(hashing);
        double ratio = tMd5sum / tCheck;
        auto mibps = [&](double s) { return bytes / (1 << 20) / s; };
        std::sort(own.begin(), own.end());
        std::printf("files to fetch: %zu of %zu\n", toFetch, o.entries);
        std::printf("check without re-digest: %zu runs, fastest %.1f ms, slowest %.1f ms\n",
                    own.size(), own.front() * 1e3, own.back() * 1e3);
        std::printf("check, no copy to re-digest     %9.1f ms   (target < %.0f ms)  %s\n",
                    tOwn * 1e3, kOwnWorkTargetSeconds * 1e3,
                    tOwn < kOwnWorkTargetSeconds ? "ok" : "MISSED");
        std::printf("check, %6.0f MiB re-digested   %9.1f ms   %8.1f MiB/s\n", bytes / (1 << 20),
                    tCheck * 1e3, mibps(tCheck));
        std::printf("  its digests alone (GetMd5Val) %9.1f ms   %8.1f MiB/s\n", tHash * 1e3,
                    mibps(tHash));
        std::printf("md5sum over the same files      %9.1f ms   %8.1f MiB/s\n", tMd5sum * 1e3,
                    mibps(tMd5sum));
        std::printf("throughput ratio check/md5sum   %9.3f      (target >= %.2f)  %s\n", ratio,
                    kThroughputTarget, ratio >= kThroughputTarget ? "ok" : "MISSED");
    } catch (const std::exception& e) {
        std::cerr << "version_check_bench: " << e.what() << "\n";
        status = 1;
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
