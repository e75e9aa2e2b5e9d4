// Whole-file MD5 throughput of MD5Helper::FileMD5 against `openssl dgst -md5`
// on the same file in the same run. Prints the median of 5 runs of each, the
// spread, and the ratio (ours / openssl throughput) against the target 0.95.
//
//   md5_bench [size in MiB, default 256]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "versioning/MD5Helper.h"

namespace fs = std::filesystem;

namespace {

// Odd, so the median is one measured run.
constexpr int kRuns = 5;
constexpr double kTarget = 0.95;

struct Stats {
    double median;
    double spread;  // (max - min) / median
};

// Takes a copy because it sorts, and needs at least one value. For 1.0, 1.1, 1.25, 1.3 and 1.5 the
// median is index 2, 1.25, and the spread is 0.5 / 1.25 = 0.4.
Stats Summarise(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    double median = seconds[seconds.size() / 2];
    return {median, (seconds.back() - seconds.front()) / median};
}

void WriteTestFile(const fs::path& path, uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    // Carried on from block to block, so blocks differ, while the fixed start gives the same file
    // on every run.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < bytes;) {
        for (auto& word : block) {  // xorshift64: incompressible, cheap to make
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        // Cuts the last block to the bytes still owed.
        auto n = std::min<uint64_t>(bytes - written, block.size() * sizeof(uint64_t));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
    // A stream keeps its error state, so this one test also catches a failure in any earlier
    // write.
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// A file that can't be opened yields an empty string, which main then reports as differing
// digests.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string QuoteForShell(const std::string& s) {
    std::string out = "'";
    // Single quotes can't be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

int main(int argc, char** argv) {
    // Text that doesn't start with a number parses as 0 and so ends in the usage message.
    uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    if (mib == 0) {
        std::cerr << "usage: md5_bench [size in MiB]\n";
        return 2;
    }
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
        std::cerr << "md5_bench: the openssl command is not installed\n";
        return 2;
    }
    std::random_device rd;
    // The random suffix keeps simultaneous runs out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("md5_bench_" + std::to_string(rd()));
    fs::create_directories(dir);
    const fs::path file = dir / "data.bin";
    const fs::path opensslOut = dir / "openssl.txt";
    int rc = 0;
    try {
        WriteTestFile(file, mib << 20);
        const std::string command = "openssl dgst -md5 " + QuoteForShell(file.string()) + " > " +
                                    QuoteForShell(opensslOut.string());
        std::string ours;
        // One untimed pass each, so both read the file from the page cache.
        ours = OrvModel::MD5Helper::FileMD5(file.string());
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl dgst failed");
        std::string theirs = ReadAll(opensslOut);
        // openssl prints more than the digest, hence a search and not an equality test. It also
        // confirms that both sides hashed the same content before anything is timed.
        if (theirs.find(ours) == std::string::npos)
            throw std::runtime_error("digests differ: ours " + ours + ", openssl: " + theirs);

        std::vector<double> oursSec, opensslSec;
        using Clock = std::chrono::steady_clock;
        for (int i = 0; i < kRuns; ++i) {  // interleaved, so drift hits both alike
            auto t0 = Clock::now();
            std::string d = OrvModel::MD5Helper::FileMD5(file.string());
            // Ends our interval and starts the openssl one. Comparing the digests waits until t2
            // is taken, so it is charged to neither.
            auto t1 = Clock::now();
            if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl dgst failed");
            auto t2 = Clock::now();
            if (d != ours) throw std::runtime_error("digest changed between runs");
            oursSec.push_back(std::chrono::duration<double>(t1 - t0).count());
            opensslSec.push_back(std::chrono::duration<double>(t2 - t1).count());
        }
        Stats a = Summarise(oursSec), b = Summarise(opensslSec);
        double size = static_cast<double>(mib);
        // The size cancels out, leaving openssl's time over ours: 0.50 s against 0.40 s gives
        // 1.25, and above 1 means ours is faster.
        double ratio = (size / a.median) / (size / b.median);
        std::printf("md5_bench: %llu MiB file, median of %d runs\n",
                    static_cast<unsigned long long>(mib), kRuns);
        std::printf("  MD5Helper::FileMD5   %8.1f MiB/s  (spread %4.1f%%)\n", size / a.median,
                    100 * a.spread);
        std::printf(
            "  openssl dgst -md5    %8.1f MiB/s  (spread %4.1f%%, process start included)\n",
            size / b.median, 100 * b.spread);
        // A missed target is only printed; the exit status stays 0, with 1 kept for a failed run
        // and 2 for bad usage or no openssl.
        std::printf("  ratio %.3f  target >= %.2f  %s\n", ratio, kTarget,
                    ratio >= kTarget ? "MET" : "NOT MET");
    } catch (const std::exception& e) {
        std::cerr << "md5_bench: " << e.what() << "\n";
        rc = 1;
    }
    std::error_code ec;
    // Reached after success and after a caught failure alike. The error_code form doesn't throw on
    // a file system error, so a failed cleanup leaves rc as it was.
    fs::remove_all(dir, ec);
    return rc;
}
