// shell_loadgen: drives an update service with real signed launches, as many devices
// would: the signed version query, then the server list at the download base it answers.
// A fixed number of workers, each one launch after the other for a fixed time (bounded
// load, not an open flood). Prints one JSON object with the counts and latencies.
//
//   shell_loadgen --target http://127.0.0.1:8080 --settings settings.json
//                 [--workers 32] [--seconds 10] [--devices 10000]
//   shell_loadgen --replays 200 --replica http://127.0.0.1:P1 --replica http://...:P2 ...
//       sends each signed query to one replica, then the same query to the next one, and
//       counts how many of the second sends were refused.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Crypto.h"
#include "ServerConfig.h"
#include "UpdateAuth.h"
#include "cli/ToolCli.h"

namespace {

using Clock = std::chrono::steady_clock;

// Percent-encodes each byte except letters, digits and "-_.~", so '+' (0x2B) becomes "%2B". The
// loop variable is unsigned because a negative char would break both isalnum and the kHex index.
std::string Escape(const std::string& v) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : v) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A nonce of the shell's form: a version-4 UUID in lowercase.
std::string Nonce(std::mt19937_64& rng) {
    static const char* kHex = "0123456789abcdef";
    std::string n(36, '0');
    for (auto& c : n) c = kHex[rng() & 15];
    for (int i : {8, 13, 18, 23}) n[i] = '-';
    // Index 14 opens the third group and holds the UUID version digit.
    n[14] = '4';
    // Index 19 holds the variant: 8 plus 0 to 3 gives 8, 9, a or b.
    n[19] = kHex[8 + (rng() & 3)];
    return n;
}

// The path and query of a signed version query of `device`, as the shell builds it.
std::string SignedQuery(const refserver::Secrets& s, const std::string& device,
                        std::mt19937_64& rng) {
    // Unix time 300 seconds from now. The same string is signed and sent, so it is made once.
    std::string et = std::to_string(std::time(nullptr) + 300);
    std::string nonce = Nonce(rng);
    // These values must match the ones written into the query text below, because the ngister
    // proof is computed from them. They are held raw; escaping is applied only to the text that is
    // sent.
    refserver::QueryParams p = {{"version_name", "1.0.2"}, {"channel_name", "loadtest"},
                                {"device_id", device},      {"platform", "android"},
                                {"user_id", ""},            {"yid", ""},
                                {"game_version", ""},       {"base_version", "1.0.2"},
                                {"nonce_str", nonce},       {"et", et}};
    std::string sign = refserver::Signature(refserver::SignatureInput(
        "/u3dupdate", "1.0.2", "loadtest", device, et, nonce, s.signSuffix));
    std::string ngister = refserver::HmacSha256Hex(
        s.ngisterKey, refserver::NgisterMessage(refserver::ProofFieldsOf(p, "/u3dupdate")));
    // Only device and sign are escaped here; nonce and et consist of hex digits, hyphens and
    // decimal digits, which need none. A parameter changed here must change in p and in the
    // signature input as well.
    std::string q = "/u3dupdate?version_name=1.0.2&channel_name=loadtest&device_id=" +
                    Escape(device) + "&platform=android&user_id=&yid=&game_version=" +
                    "&base_version=1.0.2&nonce_str=" + nonce + "&et=" + et +
                    "&sign=" + Escape(sign) + "&ngister=" + ngister;
    return q;
}

struct Split {
    std::string base, path;  // "http://host:port", "/res/"
};
Split SplitUrl(const std::string& url) {
    auto scheme = url.find("://");
    auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (slash == std::string::npos) return {url, "/"};
    return {url.substr(0, slash), url.substr(slash)};
}

// Takes the vector by value, so sorting leaves the caller's order alone. Adding 0.5 rounds to the
// nearest rank: for 10 samples, q 0.99 gives 0.99 * 9 + 0.5 = 9.41, index 9. The empty check also
// keeps size() - 1 from wrapping around.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Shared by the workers, each of which adds its results once under the mutex when it finishes.
// main reads the fields without the lock, which is sound only after all threads are joined.
struct Totals {
    std::mutex mutex;
    std::vector<double> queryMs;
    uint64_t ok = 0, failed = 0;
    std::string firstFailure;
};

// One worker: launches one after the other until `end`, on kept-alive connections.
void Worker(const std::string& target, const refserver::Secrets& secrets, int devices, int id,
            Clock::time_point end, Totals& totals) {
    // The worker id goes into the upper 32 bits, so workers get different seeds even if
    // random_device returned the same value twice.
    std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(id) << 32));
    httplib::Client update(target);
    update.set_keep_alive(true);
    update.set_connection_timeout(5);
    update.set_read_timeout(10);
    std::unique_ptr<httplib::Client> content;
    std::string contentBase;
    // Samples and counts stay local during the run, so workers do not wait on each other's lock
    // while they are measuring.
    std::vector<double> ms;
    uint64_t ok = 0, failed = 0;
    std::string failure;
    // The deadline is checked only between launches, so a launch already begun is finished and may
    // run past end.
    while (Clock::now() < end) {
        // devices must be at least 1 for the modulo; the option's range check ensures it. Ids
        // repeat across launches and workers.
        std::string device = "loadgen-" + std::to_string(rng() % static_cast<uint64_t>(devices));
        // The measured span includes building and signing the query, since that happens as the
        // call's argument, but not the server list request.
        auto t0 = Clock::now();
        auto answer = update.Post(SignedQuery(secrets, device, rng), "",
                                  "application/x-www-form-urlencoded");
        auto t1 = Clock::now();
        std::string why;
        if (!answer) {
            why = "query: " + httplib::to_string(answer.error());
        } else if (answer->status != 200) {
            why = "query: HTTP " + std::to_string(answer->status) + " " + answer->body;
        } else {
            // Only queries answered with 200 give a sample. The sample stays even if the launch
            // fails afterwards, so there can be more samples than successful launches.
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            // The answer is searched as text, not parsed as JSON: the key must appear exactly as
            // "url":" without spaces. Those 7 characters are skipped to reach the value, which
            // runs to the next quote.
            auto at = answer->body.find("\"url\":\"");
            auto stop = at == std::string::npos ? at : answer->body.find('"', at + 7);
            if (stop == std::string::npos) {
                why = "answer without url: " + answer->body;
            } else {
                Split u = SplitUrl(answer->body.substr(at + 7, stop - at - 7));
                // The content client is kept as long as the answers name the same base, so its
                // connection can be reused; a new base replaces it.
                if (!content || u.base != contentBase) {
                    content = std::make_unique<httplib::Client>(u.base);
                    content->set_keep_alive(true);
                    content->set_connection_timeout(5);
                    contentBase = u.base;
                }
                // The file name is appended directly, so the answered base has to end in a slash:
                // "/res/" becomes "/res/Version.txt".
                auto list = content->Get(u.path + "Version.txt");
                if (!list)
                    why = "server list: " + httplib::to_string(list.error());
                else if (list->status != 200)
                    why = "server list: HTTP " + std::to_string(list->status);
            }
        }
        // An empty reason means both steps succeeded; each launch is counted exactly once, as ok
        // or failed.
        if (why.empty()) {
            ++ok;
        } else {
            ++failed;
            if (failure.empty()) failure = why;
        }
    }
    std::lock_guard lock(totals.mutex);
    totals.queryMs.insert(totals.queryMs.end(), ms.begin(), ms.end());
    totals.ok += ok;
    totals.failed += failed;
    // Keeps the failure of the first worker to get here with one, which need not be the earliest
    // in time.
    if (totals.firstFailure.empty()) totals.firstFailure = failure;
}

// Quotes a string for the JSON output: quotes and backslashes are escaped, control characters such
// as line breaks are dropped. The cast to unsigned keeps bytes from 0x80 up, which a signed char
// would make negative and so drop.
std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Load generator: signed launches against an update service"};
    toolcli::AddVersionFlag(app, "shell_loadgen");
    std::string target, settings;
    std::vector<std::string> replicas;
    int workers = 32, seconds = 10, devices = 10000, replays = 0;
    // Not marked as required, because the replay mode works without it; the load mode checks for
    // it itself further down.
    app.add_option("--target", target, "update service base URL (nginx)");
    app.add_option("--settings", settings, "settings file with the signing secrets")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--workers", workers, "concurrent simulated devices")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 1024));
    app.add_option("--seconds", seconds, "how long to run")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 3600));
    app.add_option("--devices", devices, "distinct device ids")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 100000000));
    app.add_option("--replays", replays, "queries to replay to another replica")
        ->check(toolcli::IntegerRange(0, 1000000));
    app.add_option("--replica", replicas, "a replica's base URL (for --replays)");
    // A returned status means the text is already printed, be it help, version or a usage error.
    if (auto status = toolcli::Parse(app, argc, argv, "shell_loadgen")) return *status;

    refserver::Secrets secrets;
    try {
        secrets = refserver::LoadSecrets(settings);
    } catch (const std::exception& e) {
        std::cerr << "shell_loadgen: " << e.what() << "\n";
        return 1;
    }

    if (replays > 0) {
        if (replicas.size() < 2) {
            std::cerr << "shell_loadgen: --replays needs two --replica URLs or more\n";
            return toolcli::kExitUsage;
        }
        std::mt19937_64 rng(std::random_device{}());
        std::vector<std::unique_ptr<httplib::Client>> clients;
        for (const auto& r : replicas) clients.push_back(std::make_unique<httplib::Client>(r));
        uint64_t firstAccepted = 0, replayRefused = 0;
        for (int i = 0; i < replays; ++i) {
            std::string q = SignedQuery(secrets, "replay-" + std::to_string(i), rng);
            // Rotates through the replicas: with three, query 0 goes to 0 then 1, and query 2 to 2
            // then 0. At least two entries are needed for a and b to differ.
            size_t a = static_cast<size_t>(i) % clients.size(), b = (a + 1) % clients.size();
            auto first = clients[a]->Post(q, "", "application/x-www-form-urlencoded");
            // A query that was not accepted the first time proves nothing about replays, so it is
            // left out of both counts.
            if (!first || first->status != 200) continue;
            ++firstAccepted;
            auto again = clients[b]->Post(q, "", "application/x-www-form-urlencoded");
            // Only a 403 counts as a refusal; a connection error or another status does not.
            if (again && again->status == 403) ++replayRefused;
        }
        // The "replays" figure is the number of accepted first sends, which can be lower than the
        // number asked for.
        std::printf("{\"replays\":%llu,\"replays_refused\":%llu}\n",
                    static_cast<unsigned long long>(firstAccepted),
                    static_cast<unsigned long long>(replayRefused));
        return 0;
    }

    if (target.empty()) {
        std::cerr << "shell_loadgen: --target is needed\n";
        return toolcli::kExitUsage;
    }
    Totals totals;
    auto start = Clock::now();
    // One deadline for all workers, fixed before the first thread starts.
    auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    // std::thread copies its arguments, and Totals cannot be copied because of its mutex, hence
    // the reference wrappers. Both referenced objects outlive the threads, which are joined below.
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(Worker, target, std::cref(secrets), devices, i, end,
                             std::ref(totals));
    for (auto& t : threads) t.join();
    // Taken after the joins, so it includes launches that ran past the deadline; the rate is
    // divided by this real time, not by --seconds.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "{\"launches\":%llu,\"failed\":%llu,\"seconds\":%.3f,\"launches_per_s\":%.1f,"
        "\"query_p50_ms\":%.3f,\"query_p99_ms\":%.3f,\"first_failure\":%s}\n",
        static_cast<unsigned long long>(totals.ok), static_cast<unsigned long long>(totals.failed),
        elapsed, static_cast<double>(totals.ok) / elapsed, Percentile(totals.queryMs, 0.50),
        Percentile(totals.queryMs, 0.99), JsonText(totals.firstFailure).c_str());
    // Failed launches show up in the printed counts only; the exit status stays 0.
    return 0;
}
