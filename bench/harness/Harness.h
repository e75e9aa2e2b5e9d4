// What every row group of shell_bench shares: the run's options, the report the
// rows go into, temporary folders, test data, timing and child processes.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Report.h"

namespace bench {

namespace fs = std::filesystem;

struct Options {
    int repeats = 5;
    // Smaller data and fewer runs: checks that every row works, measures little.
    bool quick = false;
    std::set<std::string> only;   // group names; empty = every group
    std::set<std::string> rows;   // row ids (or id prefixes); empty = every row
    fs::path tmpRoot;             // default: the system's temporary folder
    uint64_t redigestMiB = 2048;  // size of the downloaded copies the check re-digests
};

struct Harness {
    Options options;
    Report report;
    fs::path self;  // this executable (child processes run it again)

    int Repeats(int quickRepeats = 2) const {
        return options.quick ? quickRepeats : options.repeats;
    }
    // Whether the row `id` (or any row below the prefix `id`) is to be measured
    // (--rows selects some).
    bool Wants(const std::string& id) const;
};

// A folder of its own below the run's temporary root, removed with its content.
class TempDir {
public:
    TempDir(const Harness& h, const std::string& tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Incompressible bytes (xorshift64), the same for the same seed.
std::string RandomBytes(uint64_t size, uint64_t seed);
void WriteRandomFile(const fs::path& path, uint64_t size, uint64_t seed);
void WriteFile(const fs::path& path, const std::string& bytes);
std::string ReadFile(const fs::path& path);
std::string Md5Hex(const std::string& bytes);

// Wall time of one call, in seconds.
double Seconds(const std::function<void()>& fn);

// Runs `argv` (argv[0] looked up in PATH) without a shell and waits for it.
// Throws std::runtime_error when it cannot start or exits other than 0. Its
// standard output goes to `out` when given (else it is dropped); its standard
// error is dropped unless `keepStderr`.
void RunProcess(const std::vector<std::string>& argv, std::string* out = nullptr,
                bool keepStderr = false);
bool HaveCommand(const std::string& name);

std::string MiBps(double bytes, double seconds);
// The machine's load average over 1, 5 and 15 minutes ("11.2 9.8 7.1").
std::string MachineLoad();
std::string Ms(double seconds);

// The peak resident set of this process, in bytes (VmHWM), and its reset
// (writing "5" to /proc/self/clear_refs); false when the kernel refuses it.
uint64_t PeakRss();
uint64_t CurrentRss();
bool ResetPeakRss();

// Row groups (one source file each). Each adds its rows to h.report and
// catches its own failures, which become rows marked "not measured".
void RunMd5Rows(Harness& h);
void RunDownloadRunnerRows(Harness& h);
void RunOnDemandRows(Harness& h);
void RunUpdateRows(Harness& h);
void RunCheckRows(Harness& h);
void RunBundleRows(Harness& h);
void RunLaunchRows(Harness& h);
void RunSigningRows(Harness& h);
void RunLinkRows(Harness& h);

// Child-process entries (`shell_bench --child NAME ARGS...`); each prints its
// result on stdout and returns the exit code.
int UpdateMemoryChild(const std::vector<std::string>& args);
int LaunchChild(const std::vector<std::string>& args);
int UpdateLinkChild(const std::vector<std::string>& args);
int UpdateHoldChild(const std::vector<std::string>& args);

// The real player's row of the update group (PlayerRows.cpp).
void RunPlayerRow(Harness& h, const fs::path& root);

}  // namespace bench
