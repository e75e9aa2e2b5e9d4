// shell_loadgen: drives an update service with real signed launches, as many devices
// would: the signed version query, then the server list at the download base it answers.
// A fixed number of workers, each one launch after the other for a fixed time (bounded
// load, not an open flood). Prints one JSON object with the counts and latencies.
//
//   shell_loadgen --target http://127.0.0.1:8080 --settings settings.json
//                 [--workers 32] [--seconds 10] [--devices 10000] [--source-addresses 64]
//       --source-addresses N spreads the workers over the loopback addresses 127.0.0.2 ..
//       (N of them), so a per-address limit in front sees N clients.
//   shell_loadgen --replays 200 --replica http://127.0.0.1:P1 --replica http://...:P2 ...
//                 [--save FILE | --replay-file FILE]
//       sends each signed query to one replica, then the same query to the next one (a
//       retry: answered alike) and a replay under its nonce (another parameter changed:
//       refused). --save keeps the queries; --replay-file sends their replays again (after
//       a Redis restart, say) and counts the refused ones.
//   --proxy-secret-file FILE sends its line as X-Proxy-Secret (replicas behind nginx).
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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

struct Totals {
    std::mutex mutex;
    std::vector<double> queryMs;
    uint64_t ok = 0, failed = 0;
    // Failed launches by what the query met: refused (403: a replay or a bad proof),
    // unavailable (503), limited (429), no answer at all.
    uint64_t refused = 0, unavailable = 0, limited = 0, noAnswer = 0;
    uint64_t bytes = 0, notModified = 0;
    std::string firstFailure;
};

struct Options {
    std::string target;
    int devices = 10000;
    int sourceAddresses = 0;
    httplib::Headers headers;
    std::string listPath = "Version.txt";  // fetched at the download base
    bool keepList = false;                 // ask with If-None-Match for the kept list
};

// The bytes an answer took on the wire, near enough: status line, headers, body.
uint64_t WireBytes(const httplib::Response& r) {
    uint64_t n = 17 + r.body.size();
    for (const auto& [k, v] : r.headers) n += k.size() + v.size() + 4;
    return n;
}

// One worker: launches one after the other until `end`, on kept-alive connections.
void Worker(const Options& o, const refserver::Secrets& secrets, int id, Clock::time_point end,
            Totals& totals) {
    std::mt19937_64 rng(std::random_device{}() ^ (static_cast<uint64_t>(id) << 32));
    std::string source;
    if (o.sourceAddresses > 0) {
        int n = 2 + id % o.sourceAddresses;  // 127.0.0.2 onwards
        source = "127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
    }
    auto client = [&](const std::string& base) {
        auto c = std::make_unique<httplib::Client>(base);
        c->set_keep_alive(true);
        c->set_connection_timeout(5);
        c->set_read_timeout(10);
        c->set_default_headers(o.headers);
        if (!source.empty()) c->set_interface(source);
        return c;
    };
    auto update = client(o.target);
    std::unique_ptr<httplib::Client> content;
    std::string contentBase;
    std::vector<double> ms;
    uint64_t ok = 0, failed = 0, refused = 0, unavailable = 0, limited = 0, noAnswer = 0;
    uint64_t bytes = 0, notModified = 0;
    std::string keptETag;  // of the list this device fetched last
    std::string failure;
    while (Clock::now() < end) {
        std::string device =
            "loadgen-" + std::to_string(rng() % static_cast<uint64_t>(o.devices));
        auto t0 = Clock::now();
        auto answer = update->Post(SignedQuery(secrets, device, rng), "",
                                   "application/x-www-form-urlencoded");
        auto t1 = Clock::now();
        std::string why;
        if (answer) bytes += WireBytes(*answer);
        if (!answer) {
            why = "query: " + httplib::to_string(answer.error());
            ++noAnswer;
        } else if (answer->status != 200) {
            why = "query: HTTP " + std::to_string(answer->status) + " " + answer->body;
            if (answer->status == 403) ++refused;
            if (answer->status == 503) ++unavailable;
            if (answer->status == 429) ++limited;
        } else {
            ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            auto at = answer->body.find("\"url\":\"");
            auto stop = at == std::string::npos ? at : answer->body.find('"', at + 7);
            if (stop == std::string::npos) {
                why = "answer without url: " + answer->body;
            } else {
                Split u = SplitUrl(answer->body.substr(at + 7, stop - at - 7));
                if (!content || u.base != contentBase) {
                    content = client(u.base);
                    contentBase = u.base;
                }
                httplib::Headers ask;
                if (o.keepList && !keptETag.empty()) {
                    ask.emplace("If-None-Match", keptETag);
                    // nginx's 304 has no Content-Length, and this client would wait for a
                    // body until the connection closes: so it closes.
                    ask.emplace("Connection", "close");
                }
                auto list = content->Get(u.path + o.listPath, ask);
                if (!list) {
                    why = "server list: " + httplib::to_string(list.error());
                } else if (list->status == 304 && !keptETag.empty()) {
                    ++notModified;
                } else if (list->status != 200) {
                    why = "server list: HTTP " + std::to_string(list->status);
                } else {
                    keptETag = list->get_header_value("ETag");
                }
                if (list) bytes += WireBytes(*list);
            }
        }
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
    totals.refused += refused;
    totals.unavailable += unavailable;
    totals.limited += limited;
    totals.noAnswer += noAnswer;
    totals.bytes += bytes;
    totals.notModified += notModified;
    if (totals.firstFailure.empty()) totals.firstFailure = failure;
}

// The same query with a parameter the proof does not cover changed: what a replay of a
// captured query under its nonce looks like to the server.
std::string Replay(const std::string& query) {
    std::string out = query;
    auto at = out.find("&game_version=");
    if (at != std::string::npos) out.insert(at + 14, "replay");
    return out;
}

// Slow clients against one server: `count` connections that never finish their request
// (spread over loopback addresses, 50 each), and normal GETs timed meanwhile.
int SlowClients(const Options& o, int count, int seconds) {
    Split u = SplitUrl(o.target);
    bool https = u.base.compare(0, 8, "https://") == 0;
    auto colon = u.base.rfind(':');
    int port = std::atoi(u.base.c_str() + colon + 1);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        int n = 2 + i / 50;
        std::string source = "127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            std::cerr << "shell_loadgen: slow connection " << i << " failed\n";
            return 1;
        }
        if (!https) {
            const char half[] = "GET /res/Version.txt HTTP/1.1\r\nHost: x\r\nX-Slow: ";
            (void)!send(fd, half, sizeof half - 1, MSG_NOSIGNAL);
        }
        fds.push_back(fd);
    }
    httplib::Client client(u.base);
    client.enable_server_certificate_verification(false);
    client.set_read_timeout(30);
    client.set_keep_alive(false);
    std::vector<double> ms;
    uint64_t failed = 0;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        auto t0 = Clock::now();
        auto r = client.Get("/res/" + o.listPath);
        double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r && r->status == 200)
            ms.push_back(took);
        else
            ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : fds) close(fd);
    std::printf("{\"slow_clients\":%d,\"answers\":%zu,\"failed\":%llu,\"p50_ms\":%.3f,"
                "\"max_ms\":%.3f}\n",
                count, ms.size(), static_cast<unsigned long long>(failed), Percentile(ms, 0.5),
                Percentile(ms, 1.0));
    return 0;
}

// The processor time this process used, for the load test's busiest-process column.
double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
    std::string settings;
    std::vector<std::string> replicas;
    int workers = 32, seconds = 10, replays = 0;
    Options o;
    std::string saveFile, replayFile, proxySecretFile;
    app.add_option("--target", o.target, "update service base URL (nginx)");
    app.add_option("--settings", settings, "settings file with the signing secrets")
        ->required()
        ->check(CLI::ExistingFile);
    app.add_option("--workers", workers, "concurrent simulated devices")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 1024));
    app.add_option("--seconds", seconds, "how long to run")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 3600));
    app.add_option("--devices", o.devices, "distinct device ids")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 100000000));
    app.add_option("--replays", replays, "queries to replay to another replica")
        ->check(toolcli::IntegerRange(0, 1000000));
    app.add_option("--replica", replicas, "a replica's base URL (for --replays)");
    app.add_option("--source-addresses", o.sourceAddresses,
                   "spread the workers over this many loopback addresses from 127.0.0.2")
        ->check(toolcli::IntegerRange(0, 60000));
    app.add_option("--save", saveFile, "--replays: keep the queries in this file");
    app.add_option("--replay-file", replayFile,
                   "send the replays of the queries kept in this file, count the refused")
        ->check(CLI::ExistingFile);
    app.add_option("--list-path", o.listPath, "the list fetched at the download base")
        ->capture_default_str();
    app.add_flag("--keep-list", o.keepList,
                 "keep each device's last list and ask with If-None-Match (304: reused)");
    int slow = 0;
    app.add_option("--slow", slow,
                   "hold this many slow connections to --target (half a head over HTTP, no "
                   "handshake over HTTPS) and time normal GETs of --list-path meanwhile")
        ->check(toolcli::IntegerRange(0, 50000));
    app.add_option("--proxy-secret-file", proxySecretFile,
                   "file whose first line is sent as X-Proxy-Secret")
        ->check(CLI::ExistingFile);
    if (auto status = toolcli::Parse(app, argc, argv, "shell_loadgen")) return *status;

    refserver::Secrets secrets;
    try {
        secrets = refserver::LoadSecrets(settings);
    } catch (const std::exception& e) {
        std::cerr << "shell_loadgen: " << e.what() << "\n";
        return 1;
    }

    if (!proxySecretFile.empty()) {
        std::ifstream in(proxySecretFile);
        std::string secret;
        std::getline(in, secret);
        o.headers.emplace("X-Proxy-Secret", secret);
    }
    auto post = [&](httplib::Client& c, const std::string& q) {
        return c.Post(q, o.headers, "", "application/x-www-form-urlencoded");
    };

    if (replays > 0 || !replayFile.empty()) {
        if (replicas.size() < 2) {
            std::cerr << "shell_loadgen: --replays needs two --replica URLs or more\n";
            return toolcli::kExitUsage;
        }
        std::mt19937_64 rng(std::random_device{}());
        std::vector<std::unique_ptr<httplib::Client>> clients;
        for (const auto& r : replicas) clients.push_back(std::make_unique<httplib::Client>(r));
        if (!replayFile.empty()) {
            std::ifstream in(replayFile);
            uint64_t sent = 0, refused = 0;
            size_t i = 0;
            for (std::string q; std::getline(in, q); ++i) {
                auto again = post(*clients[i % clients.size()], Replay(q));
                ++sent;
                if (again && again->status == 403) ++refused;
            }
            std::printf("{\"replays\":%llu,\"replays_refused\":%llu}\n",
                        static_cast<unsigned long long>(sent),
                        static_cast<unsigned long long>(refused));
            return 0;
        }
        std::ofstream save;
        if (!saveFile.empty()) save.open(saveFile);
        uint64_t firstAccepted = 0, retriesAnswered = 0, replayRefused = 0;
        for (int i = 0; i < replays; ++i) {
            std::string q = SignedQuery(secrets, "replay-" + std::to_string(i), rng);
            size_t a = static_cast<size_t>(i) % clients.size(), b = (a + 1) % clients.size();
            auto first = post(*clients[a], q);
            if (!first || first->status != 200) continue;
            ++firstAccepted;
            if (save.is_open()) save << q << "\n";
            auto retry = post(*clients[b], q);
            if (retry && retry->status == 200 && retry->body == first->body) ++retriesAnswered;
            auto replay = post(*clients[b], Replay(q));
            if (replay && replay->status == 403) ++replayRefused;
        }
        std::printf("{\"replays\":%llu,\"retries_answered\":%llu,\"replays_refused\":%llu}\n",
                    static_cast<unsigned long long>(firstAccepted),
                    static_cast<unsigned long long>(retriesAnswered),
                    static_cast<unsigned long long>(replayRefused));
        return 0;
    }

    if (slow > 0) {
        if (o.target.empty()) {
            std::cerr << "shell_loadgen: --slow needs --target\n";
            return toolcli::kExitUsage;
        }
        return SlowClients(o, slow, seconds);
    }
    if (o.target.empty()) {
        std::cerr << "shell_loadgen: --target is needed\n";
        return toolcli::kExitUsage;
    }
    Totals totals;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back(Worker, std::cref(o), std::cref(secrets), i, end, std::ref(totals));
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf(
        "{\"launches\":%llu,\"failed\":%llu,\"refused\":%llu,\"unavailable\":%llu,"
        "\"limited\":%llu,\"no_answer\":%llu,\"seconds\":%.3f,\"launches_per_s\":%.1f,"
        "\"query_p50_ms\":%.3f,\"query_p99_ms\":%.3f,\"query_p999_ms\":%.3f,"
        "\"query_max_ms\":%.3f,\"cpu_s\":%.3f,\"bytes_per_launch\":%.0f,"
        "\"lists_not_modified\":%llu,\"first_failure\":%s}\n",
        u(totals.ok), u(totals.failed), u(totals.refused), u(totals.unavailable),
        u(totals.limited), u(totals.noAnswer), elapsed, static_cast<double>(totals.ok) / elapsed,
        Percentile(totals.queryMs, 0.50), Percentile(totals.queryMs, 0.99),
        Percentile(totals.queryMs, 0.999), Percentile(totals.queryMs, 1.0), CpuSeconds(),
        totals.ok ? static_cast<double>(totals.bytes) / static_cast<double>(totals.ok) : 0.0,
        u(totals.notModified), JsonText(totals.firstFailure).c_str());
    return 0;
}
