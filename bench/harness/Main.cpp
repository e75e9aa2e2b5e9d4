// shell_bench: every benchmark of the shell in one run, each measured side by
// side with its reference tool, printed as one table and written as JSON.
//
//   shell_bench [--repeats N] [--quick] [--only GROUP,...] [--tmp DIR]
//               [--json FILE] [--redigest-mib N] [--verbose]
//               [--rows ID,...]
//
// --rows measures only the rows with these ids or id prefixes ("check",
// "check.bookkeeping"), e.g. under a profiler. --verbose keeps the engine's information lines (on
// stderr). Groups: update, check, bundle, launch, signing, md5, runner, link. The exit code is 0 when
// every row was measured (met or not), 1 when a row could not be.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "platform/engine/Log.h"

namespace {

using namespace bench;

// The shell's information lines would drown the table; warnings and errors
// still show (a row that goes wrong says why).
class QuietLogSink : public plat::engine::LogSink {
public:
    void Write(const plat::engine::LogEntry& entry) override {
        if (entry.level != plat::engine::LogLevel::Info)
            std::fprintf(stderr, "%s\n", plat::engine::FormatLogLine(entry).c_str());
    }
};

struct Group {
    const char* name;
    void (*run)(Harness&);
};

// In the order of the table.
const Group kGroups[] = {
    {"update", RunUpdateRows},         {"check", RunCheckRows},     {"bundle", RunBundleRows},
    {"launch", RunLaunchRows},         {"signing", RunSigningRows}, {"md5", RunMd5Rows},
    {"runner", RunDownloadRunnerRows}, {"ondemand", RunOnDemandRows}, {"link", RunLinkRows},
};

void Usage(std::ostream& out) {
    out << "usage: shell_bench [--repeats N] [--quick] [--only GROUP,...] [--tmp DIR]\n"
           "                   [--json FILE] [--redigest-mib N] [--verbose]\n"
           "                   [--rows ID,...]\n"
           "groups:";
    for (const auto& g : kGroups) out << " " << g.name;
    out << "\n";
}

std::string Now() {
    std::time_t t = std::time(nullptr);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "--child") {
        if (args.size() < 2) return 2;
        std::vector<std::string> rest(args.begin() + 2, args.end());
        plat::engine::Log::ClearSinks();
        plat::engine::Log::AddSink(std::make_shared<QuietLogSink>());
        if (args[1] == "update-memory") return UpdateMemoryChild(rest);
        if (args[1] == "launch") return LaunchChild(rest);
        if (args[1] == "update-link") return UpdateLinkChild(rest);
        if (args[1] == "update-hold") return UpdateHoldChild(rest);
        std::cerr << "shell_bench: unknown child " << args[1] << "\n";
        return 2;
    }

    Harness h;
    h.self = fs::read_symlink("/proc/self/exe");
    std::string jsonPath;
    bool verbose = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) {
                std::cerr << "shell_bench: " << a << " needs a value\n";
                std::exit(2);
            }
            return args[++i];
        };
        try {
            if (a == "--repeats") {
                h.options.repeats = std::stoi(value());
                if (h.options.repeats < 1) throw std::invalid_argument("repeats");
            } else if (a == "--verbose") {
                verbose = true;
            } else if (a == "--quick") {
                h.options.quick = true;
            } else if (a == "--only") {
                std::stringstream ss(value());
                for (std::string g; std::getline(ss, g, ',');) {
                    bool known = false;
                    for (const auto& k : kGroups) known |= g == k.name;
                    if (!known) throw std::invalid_argument("unknown group " + g);
                    h.options.only.insert(g);
                }
            } else if (a == "--rows") {
                std::stringstream ss(value());
                for (std::string r; std::getline(ss, r, ',');) h.options.rows.insert(r);
            } else if (a == "--tmp") {
                h.options.tmpRoot = value();
            } else if (a == "--json") {
                jsonPath = value();
            } else if (a == "--redigest-mib") {
                h.options.redigestMiB = std::stoull(value());
                if (h.options.redigestMiB == 0) throw std::invalid_argument("redigest-mib");
            } else if (a == "--help" || a == "-h") {
                Usage(std::cout);
                return 0;
            } else {
                throw std::invalid_argument("unknown argument " + a);
            }
        } catch (const std::exception& e) {
            std::cerr << "shell_bench: " << e.what() << "\n";
            Usage(std::cerr);
            return 2;
        }
    }

    if (!verbose) {
        plat::engine::Log::ClearSinks();
        plat::engine::Log::AddSink(std::make_shared<QuietLogSink>());
    }

    std::map<std::string, std::string> run;
    run["date"] = Now();
    run["repeats"] = std::to_string(h.options.repeats);
    run["quick"] = h.options.quick ? "yes" : "no";
    run["cpus"] = std::to_string(std::thread::hardware_concurrency());
    struct utsname u {};
    if (::uname(&u) == 0) run["kernel"] = std::string(u.sysname) + " " + u.release;
    if (const char* c = std::getenv("SHELL_BENCH_COMMIT")) run["commit"] = c;

    // The machine may be shared: the load beside the figures lets runs be compared.
    const auto load = MachineLoad;
    run["load at start"] = load();
    for (const auto& g : kGroups) {
        if (!h.options.only.empty() && !h.options.only.count(g.name)) continue;
        std::fprintf(stderr, "shell_bench: running %s ...\n", g.name);
        auto start = std::chrono::steady_clock::now();
        const size_t before = h.report.rows().size();
        const std::string loadBefore = load();
        g.run(h);
        // Every row shows the load its group ran under (1, 5, 15 min, at its start and end).
        h.report.Context(before, "load", loadBefore + " .. " + load());
        std::fprintf(
            stderr, "shell_bench: %s done in %.1f s\n", g.name,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    run["load at end"] = load();
    std::cout << "\nshell_bench " << run["date"] << "  (" << run["cpus"] << " CPUs, load "
              << run["load at start"] << " at start, " << run["load at end"] << " at end, "
              << (h.options.quick ? "quick run" : "median of " + run["repeats"] + " runs")
              << " unless a row says otherwise; spread = min..max of the runs)\n\n"
              << h.report.Table();
    if (!jsonPath.empty()) {
        fs::path p(jsonPath);
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        std::ofstream(p) << h.report.Json(run);
        std::cout << "\nwritten: " << jsonPath << "\n";
    }
    bool allMeasured = true;
    for (const auto& r : h.report.rows()) allMeasured &= !r.error.has_value();
    return allMeasured ? 0 : 1;
}
