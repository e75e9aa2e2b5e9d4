// reference_server: the update + content server used by the tests, the demo and the benchmarks.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ReferenceServer.h"
#include "cli/ToolCli.h"

namespace {

// Turns the command line into a ServerConfig, runs one ReferenceServer with it and reports the
// outcome as the exit status. Values that need no more than the parser's checks go straight into
// the config; the others wait in CommandLine until CompleteConfig has checked or read them. Serve
// then blocks the stop signals, binds, prints the listening lines and serves. That order matters,
// because threads inherit the signal mask of the thread that starts them. The process ends either
// when Run() returns or when one of two detached helper threads calls _Exit.
constexpr const char* kFooter = R"footer(
Routes:
  POST /u3dupdate, POST <test-prefix>/u3dupdate
        the signed version query: checks sign, et (from now-skew to
        now+lifetime+skew), nonce_str (a version-4 UUID text, once per device) and
        ngister (HMAC-SHA256 hex under desktop.ngister_key of route, et, nonce and
        every other value of the query; see ShellCrypto.java); a parameter outside
        them is refused. Answers
        {"code":0,"ecp":0,"status":"ok","url":"<content-base>/","data":{...}} or,
        with --encrypt, {"code":0,"ecp":1,"data":"<Base64 IV|ciphertext|tag>"}
        (AES-GCM under desktop.aes_key of {"data":{"status":"ok","url":...}}).
        A refused query gets 403 {"code":403,"reason":"refused"}; one whose et lies
        outside the window gets 403 {"code":403,"reason":"clock","server_time":S}.
        The detailed reason goes to stderr. With --answer-key each of these answers
        carries X-Answer-Signature: t=<server time>; sig=<Base64 Ed25519 signature
        of "kavri-answer-1\n" + nonce, time and body, each "<length>:<value>\n">
        (one "; sig=" per --answer-key).
        Past --device-claims per device id or --address-claims per client address
        in a --claim-window: 429 {"code":429,"reason":"busy"} with Retry-After.
        With --proxy-secret-file every request needs X-Proxy-Secret (403 otherwise).
  GET <prefix>/<path>   static files of the mounted folders. --release and --level
        are both mounted at /res (looked up in the order given), so "Version.txt",
        "Level.txt" and the bundles share the content base <host>/res/.
  With --admin, on 127.0.0.1:<admin-port> only, with "Authorization: Bearer <token>":
  GET /admin/stats      {"requests","connections","accepted","refused","repeats",
                        "store_failures","limited","unproxied","nonces",
                        "limiter_entries","faults","paths"} (repeats: the same
                        query again under its nonce, answered alike, not counted as
                        accepted; nonces: the used nonces the store holds now)
                        (paths that name no file are counted together as "(other)")
  POST /admin/fault     add a fault: {"path":"/res/a.ab","kind":"status","count":2,"status":503}
  POST /admin/clear     remove every fault (also DELETE /admin/fault)
  POST /admin/reset     zero the request counters

Limits (HTTP and HTTPS alike): a request's head must arrive within --header-timeout,
its body within --body-timeout (408 otherwise); a request line over 8192 bytes is 414,
more than 100 header lines or a head over 16 KiB 431, a body over --max-body 413, a
chunked body 411; more than --max-connections-per-address connections from one address
503. Requests are read by one event thread and answered by --threads workers once whole.

Faults (--fault PATH=KIND[,key=value...], repeatable; PATH may end in "*"):
  status[,status=503][,seconds=RETRY_AFTER]  notfound  corrupt  stall,seconds=S[,after=BYTES]
  throttle,rate=BYTES_PER_SECOND  drop[,after=BYTES]  norange  noifrange
  redirect,location=URL
  each with [,count=N] (default: all)
Static files carry ETag and Last-Modified and answer one byte range (Range, If-Range).

Output: the first stdout line is "listening on http(s)://HOST:PORT"; with --admin a
second line "admin listening on http://127.0.0.1:PORT". Request lines go to stderr.
SIGINT or SIGTERM drains: no new connections, the requests in flight are answered
(at most --drain-timeout seconds), then the server exits with 0.
Exit status: 0 stopped by a signal (or --help, --version); 1 the server could not start
(settings, certificate, port, Redis); 2 a usage error.)footer";

// A usage error found after parsing, in the same shape as the parser's.
int UsageError(const std::string& message) {
    // Goes to stderr, so stdout stays free for the listening lines that a parent process may read.
    std::cerr << "reference_server: " << message
              << "\nRun 'reference_server --help' for the options.\n";
    return toolcli::kExitUsage;
}

// The packer's output folder holds what a content server serves in "content/"; such a
// folder is taken as it is.
std::string ServedFolder(const std::string& dir) {
    namespace fs = std::filesystem;
    // With an error_code these checks report failure instead of throwing: a path that cannot be
    // examined counts as absent, and `dir` then comes back unchanged.
    std::error_code ec;
    // Both index files must be missing before "content" is considered. For "out" holding only
    // out/content the result is "out/content"; if out/Version.txt exists, "out" itself is served
    // even when it has a "content" folder too.
    if (!fs::exists(fs::path(dir) / "Version.txt", ec) &&
        !fs::exists(fs::path(dir) / "Level.txt", ec) &&
        fs::is_directory(fs::path(dir) / "content", ec))
        return (fs::path(dir) / "content").string();
    return dir;
}

// The command line's values that `cfg` takes only once checked or read.
struct CommandLine {
    // Raw option texts; AddMountsAndFaults parses them after the command line is read, so a
    // malformed one ends as a usage error.
    std::vector<std::string> releases, levels, mounts, faults;
    // An empty string here means the option was not given, and CompleteConfig then leaves the
    // matching optional in the config unset.
    std::string settings, contentBase, cert, key, adminTokenFile, redis, proxySecretFile;
    // -1 marks "not given", which 0 cannot do because it is a valid request for a free port.
    // ReadAdminToken relies on this to notice --admin-port without --admin.
    int adminPort = -1;
    // Whole seconds as typed. The first three become chrono durations in cfg.limits; drainSeconds
    // never enters the config and goes from Serve to DrainOnStopSignal.
    int headerSeconds = 10, bodySeconds = 30, idleSeconds = 10, drainSeconds = 10;
    // The 0 is only a placeholder: main sets this to the default of ConnectionLimits before the
    // options are declared.
    size_t maxBody = 0;
    bool stopOnStdinClose = false;
};

// Declares every option (in the order --help lists them), bound to `cfg` or `line`.
void AddOptions(CLI::App& app, refserver::ServerConfig& cfg, CommandLine& line) {
    // The options keep references to `cfg` and `line`, so both must stay alive and in place until
    // parsing is over.
    toolcli::AddVersionFlag(app, "reference_server");
    // capture_default_str takes the bound variable's value at this moment for the help text, so a
    // default is changed in ServerConfig or CommandLine, not here.
    app.add_option("--host", cfg.host, "address to bind")->capture_default_str();
    app.add_option("--port", cfg.port, "port to bind; 0 picks a free one")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(0, 65535));
    // ExistingFile proves only that the file is there. Its content is loaded when the server is
    // constructed, so a missing key in it ends with status 1, not as a usage error.
    app.add_option("--settings", line.settings,
                   "settings file (shell.SignSuffix, desktop.ngister_key, desktop.aes_key)")
        ->check(CLI::ExistingFile);
    app.add_option("--release", line.releases,
                   "release folder served at /res (the packer's output folder, or its content/)")
        ->check(CLI::ExistingDirectory);
    app.add_option("--level", line.levels, "on-demand folder, also served at /res")
        ->check(CLI::ExistingDirectory);
    app.add_option("--mount", line.mounts, "PREFIX=DIR: serve DIR under PREFIX");
    app.add_option("--content-base", line.contentBase,
                   "download base answered by /u3dupdate (default <scheme>://HOST:PORT/res)");
    app.add_option("--test-prefix", cfg.testPrefix, "path prefix of the test server")
        ->capture_default_str();
    app.add_flag("--encrypt", cfg.encrypt, "answer \"ecp\" 1 with an enciphered \"data\"");
    app.add_flag("--omit-data", cfg.omitData, "leave \"data\" out of plain answers");
    // The leading "!" makes this a negative flag: giving it stores false in checkNgister, which is
    // otherwise true.
    app.add_flag("!--no-ngister-check", cfg.checkNgister, "accept any ngister value");
    app.add_option("--lifetime", cfg.lifetimeSeconds, "seconds a signed query may live")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 86400));
    // The skew widens the window at both ends. With the defaults (lifetime 300, skew 600) and a
    // clock at 10000, UpdateAuth::Verify accepts an et from 9400 to 10900, both included.
    app.add_option("--skew", cfg.skewSeconds,
                   "accepted clock difference in seconds, before and after the lifetime")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(0, 86400));
    app.add_option("--redis", line.redis,
                   "redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]: keep used nonces in Redis, "
                   "shared by replicas");
    app.add_option("--redis-timeout", cfg.redisTimeoutMs,
                   "milliseconds a Redis reply may take; later, the query is answered 503")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(10, 60000));
    // The upper bound of 100000000 keeps the number well inside the uint32_t it is stored in; the
    // same holds for --address-claims.
    app.add_option("--device-claims", cfg.deviceClaims,
                   "signed queries one device id may have checked per --claim-window (past "
                   "it: 429 with Retry-After); 0: no limit")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(0, 100000000));
    app.add_option("--address-claims", cfg.addressClaims,
                   "signed queries one client address may have checked per --claim-window; "
                   "0: no limit")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(0, 100000000));
    app.add_option("--claim-window", cfg.claimWindowSeconds, "seconds of the claim limits' window")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 86400));
    app.add_option("--proxy-secret-file", line.proxySecretFile,
                   "file holding the secret nginx sends as X-Proxy-Secret (else "
                   "$REFERENCE_SERVER_PROXY_SECRET): requests without it are refused (403), "
                   "and X-Real-IP names the client")
        ->check(CLI::ExistingFile);
    app.add_option("--header-timeout", line.headerSeconds, "seconds a request's head may take")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 3600));
    app.add_option("--body-timeout", line.bodySeconds, "seconds a request's body may take")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 3600));
    app.add_option("--idle-timeout", line.idleSeconds, "seconds a kept-alive connection may idle")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(1, 3600));
    app.add_option("--max-connections-per-address", cfg.limits.maxConnectionsPerAddress,
                   "connections one client address may hold open (more: 503); 0: no limit")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(0, 1000000));
    app.add_option("--drain-timeout", line.drainSeconds,
                   "seconds SIGTERM waits for the requests in flight before it exits")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(0, 3600));
    app.add_option("--max-body", line.maxBody, "largest request body in bytes (larger: 413)")
        ->capture_default_str()
        ->check(toolcli::IntegerRange(0, 1LL << 30));
    // The range starts at 1, so the config's 0, which stands for an automatic count, is reached
    // only by leaving the option out. That is also why the default is spelled out in the text
    // rather than captured.
    app.add_option("--threads", cfg.threads,
                   "worker threads that answer requests once they have arrived whole (default: "
                   "twice the hardware threads, at least 16)")
        ->check(toolcli::IntegerRange(1, 4096));
    // The certificate alone decides https(), and with it the scheme in the printed listening line.
    app.add_option("--cert", line.cert, "HTTPS: certificate chain (PEM)")->check(CLI::ExistingFile);
    app.add_option("--key", line.key, "HTTPS: private key (PEM)")->check(CLI::ExistingFile);
    app.add_option("--answer-key", cfg.answerKeyPaths,
                   "Ed25519 private key (PEM) that signs every answer of the update route "
                   "(repeatable: one signature per key, while clients move to a new key)")
        ->check(CLI::ExistingFile);
    app.add_flag("--admin", cfg.admin,
                 "serve the /admin routes on their own port on 127.0.0.1, behind a token");
    app.add_option("--admin-port", line.adminPort, "port of the admin routes (default: a free one)")
        ->check(toolcli::IntegerRange(0, 65535));
    app.add_option("--admin-token-file", line.adminTokenFile,
                   "file holding the admin token (else $REFERENCE_SERVER_ADMIN_TOKEN)")
        ->check(CLI::ExistingFile);
    app.add_flag("--quiet,-q", cfg.quiet, "no request lines on stderr");
    app.add_flag("--stop-on-stdin-close", line.stopOnStdinClose,
                 "exit when stdin reaches its end (a parent process that dies takes the server "
                 "with it)");
    app.add_option("--fault", line.faults, "PATH=KIND[,key=value...]: inject a fault (see below)");

}

// The admin token from its file or the environment, when --admin asks for the routes.
void ReadAdminToken(const CommandLine& line, refserver::ServerConfig& cfg) {
    // Without this check the two options would be silently ignored. The environment variable is
    // not part of it, so it may stay set while the admin routes are off.
    if ((line.adminPort >= 0 || !line.adminTokenFile.empty()) && !cfg.admin)
        throw std::invalid_argument("--admin-port and --admin-token-file need --admin");
    if (!cfg.admin) return;
    // The file wins: the environment is looked at only when no file was named.
    if (!line.adminTokenFile.empty()) {
        std::ifstream in(line.adminTokenFile);
        // Only the first line is the token, without its newline, so a file that ends in a line
        // break works as expected.
        std::getline(in, cfg.adminToken);
    } else if (const char* t = std::getenv("REFERENCE_SERVER_ADMIN_TOKEN")) {
        cfg.adminToken = t;
    }
    // This also catches a token that was never supplied, since adminToken is then still empty. 15
    // characters are refused, 16 pass.
    if (cfg.adminToken.size() < 16)
        throw std::invalid_argument(
            "--admin needs a token of at least 16 characters (--admin-token-file or "
            "$REFERENCE_SERVER_ADMIN_TOKEN)");
}

// The proxy secret from its file or the environment, when either names one.
void ReadProxySecret(const CommandLine& line, refserver::ServerConfig& cfg) {
    // Same precedence as for the admin token: a named file hides the environment variable, and
    // only its first line is read.
    if (!line.proxySecretFile.empty()) {
        std::ifstream in(line.proxySecretFile);
        std::getline(in, cfg.proxySecret);
    } else if (const char* p = std::getenv("REFERENCE_SERVER_PROXY_SECRET")) {
        cfg.proxySecret = p;
    }
    // An empty proxySecret means the proxy check is off, so a source that was named but yields
    // nothing must stop the start instead of turning the check off unnoticed. A variable set to ""
    // has size 0 and throws; with neither source named, the secret stays empty and no error is
    // raised.
    if ((!line.proxySecretFile.empty() || std::getenv("REFERENCE_SERVER_PROXY_SECRET")) &&
        cfg.proxySecret.size() < 16)
        throw std::invalid_argument("the proxy secret needs at least 16 characters");
}

// The served folders (releases and levels at /res, then the --mount ones) and the faults.
void AddMountsAndFaults(const CommandLine& line, refserver::ServerConfig& cfg) {
    // The position in cfg.mounts is the lookup order for folders that share /res. Releases come
    // before levels even if --level stands first on the command line, so a file present in both is
    // taken from the release.
    for (const auto& d : line.releases)
        cfg.mounts.push_back(refserver::ParseMount("/res=" + ServedFolder(d)));
    for (const auto& d : line.levels)
        cfg.mounts.push_back(refserver::ParseMount("/res=" + ServedFolder(d)));
    // These folders are taken literally, without ServedFolder's step into "content". One mounted
    // at /res is looked up after all releases and levels.
    for (const auto& m : line.mounts) cfg.mounts.push_back(refserver::ParseMount(m));
    for (const auto& f : line.faults) cfg.faults.push_back(refserver::ParseFaultSpec(f));
}

// Completes `cfg` from the parsed command line; throws (std::invalid_argument and the
// parsers' own errors) on a usage error.
void CompleteConfig(const CommandLine& line, refserver::ServerConfig& cfg) {
    // An optional stays unset when its option is absent, so later code can tell "not given" from a
    // value; contentBase, for example, then falls back to the server's own address.
    if (!line.settings.empty()) cfg.settingsPath = line.settings;
    if (!line.contentBase.empty()) cfg.contentBase = line.contentBase;
    if (!line.cert.empty()) cfg.certPath = line.cert;
    if (!line.key.empty()) cfg.keyPath = line.key;
    if (!line.redis.empty()) {
        // Called for its check alone: the result is dropped, and an exception from it becomes a
        // usage error here rather than a failed start later.
        refserver::RedisNonceStore::ParseUrl(line.redis);
        cfg.redisUrl = line.redis;
    }
    // When the option is absent the config keeps its 0, a free port.
    if (line.adminPort >= 0) cfg.adminPort = line.adminPort;
    ReadAdminToken(line, cfg);
    ReadProxySecret(line, cfg);
    cfg.limits.headerTime = std::chrono::seconds(line.headerSeconds);
    cfg.limits.bodyTime = std::chrono::seconds(line.bodySeconds);
    cfg.limits.idleTime = std::chrono::seconds(line.idleSeconds);
    // Copied without a test, which is right only because main seeded line.maxBody with the
    // default.
    cfg.limits.maxBody = line.maxBody;
    // An empty prefix is allowed and bypasses NormalisePrefix; any other gets its leading "/" and
    // loses a trailing one, so "test/" becomes "/test".
    cfg.testPrefix = cfg.testPrefix.empty() ? "" : refserver::NormalisePrefix(cfg.testPrefix);
    AddMountsAndFaults(line, cfg);
}

// Warns on stderr about a server that starts but lacks half of what it is for.
void WarnAboutGaps(const CommandLine& line, const refserver::ServerConfig& cfg) {
    if (!cfg.settingsPath)
        std::cerr << "reference_server: warning: no --settings; the update route answers 503\n";
    // cfg.mounts already includes the levels and --mount folders at this point, so any served
    // folder silences the warning.
    if (line.releases.empty() && cfg.mounts.empty())
        std::cerr << "reference_server: warning: no --release; nothing is served under /res\n";
}

// Blocks SIGINT and SIGTERM in this thread and every thread started after it (the
// server's too), so one thread alone takes them; ignores SIGPIPE.
sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must run before any other thread starts, because a thread created earlier would keep the
    // signals unblocked and their default action would kill the process without a drain. A signal
    // that arrives while blocked stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Otherwise writing to a connection the client has closed could end the whole process; with
    // the signal ignored, the write just returns an error.
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// A thread that waits for a stop signal, then drains `server` and exits with 0 at the
// latest `drainSeconds` later.
void DrainOnStopSignal(refserver::ReferenceServer& server, sigset_t stopSignals,
                       int drainSeconds) {
    // The thread is detached and outlives this call, so the signal set and the seconds are copied.
    // `server` is a reference to Serve's local object.
    std::thread([&server, stopSignals, drainSeconds] {
        int sig = 0;
        // Takes a single signal. Later ones stay blocked with nobody waiting for them, so a second
        // Ctrl-C does not shorten the drain; only the timeout does.
        sigwait(&stopSignals, &sig);
        // Stop accepting (a proxy sends the next queries to the other replicas) and
        // answer what is in flight; Run() returns once that is done.
        std::fprintf(stderr, "draining: no new connections, finishing the requests in flight\n");
        server.Drain();
        // What is still not done by then (a client that stopped reading) is cut.
        std::this_thread::sleep_for(std::chrono::seconds(drainSeconds));
        std::fprintf(stderr, "drain took over %d s: the connections left are cut\n",
                     drainSeconds);
        std::fflush(stderr);
        // Ends the process without destructors or exit handlers, which could wait for the very
        // connections being cut. Nothing is flushed for us either, hence the fflush before it. The
        // status is 0 because a drain that ran out of time still counts as a stop by signal.
        std::_Exit(0);
    }).detach();
}

// A thread that exits the process with 0 once stdin reaches its end.
void ExitWhenStdinCloses() {
    std::thread([] {
        char buf[256];
        // The input itself is discarded. fread returns 0 at the end of the input and also on a
        // read error, and both end the server. With stdin redirected from /dev/null that happens
        // immediately.
        while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        std::fflush(stderr);
        // There is no drain on this path: requests in flight are cut off.
        std::_Exit(0);
    }).detach();
}

// Binds, prints the listening lines and serves until drained: the exit status (1 when
// the server cannot start).
int Serve(const refserver::ServerConfig& cfg, const CommandLine& line) {
    // Comes before the constructor so that any thread the server starts inherits the blocked mask.
    const sigset_t stopSignals = BlockStopSignals();
    try {
        refserver::ReferenceServer server(cfg);
        // With --port 0 only the returned number is the real port, so the line below prints it and
        // not cfg.port.
        int port = server.Bind();
        std::printf("listening on %s://%s:%d\n", cfg.https() ? "https" : "http", cfg.host.c_str(),
                    port);
        if (server.adminPort() > 0)
            std::printf("admin listening on http://127.0.0.1:%d\n", server.adminPort());
        // Piped stdout is fully buffered, so without this a parent waiting for the line would not
        // see it. The sockets are already bound when it is printed.
        std::fflush(stdout);
        // Started only after Bind() succeeded, so a failed start leaves no thread holding a
        // reference to a destroyed server. A stop signal sent during start-up is still pending and
        // is handled now.
        DrainOnStopSignal(server, stopSignals, line.drainSeconds);
        if (line.stopOnStdinClose) ExitWhenStdinCloses();
        // Blocks this thread until the drain has finished.
        server.Run();
        std::fprintf(stderr, "drained\n");
        std::fflush(stderr);
    } catch (const std::exception& e) {
        // Reached by whatever the constructor, Bind() or Run() throws, such as unreadable settings
        // or a port already taken.
        std::cerr << "reference_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    refserver::ServerConfig cfg;
    CommandLine line;
    // Has to precede AddOptions, which captures the value for --help. It also makes an omitted
    // --max-body leave the limit as it was.
    line.maxBody = cfg.limits.maxBody;
    CLI::App app{"Reference update and content server of the start-up shell"};
    app.footer(kFooter);
    AddOptions(app, cfg, line);
    // A returned status means the run is over at this point, after --help or --version as well as
    // after a parse error.
    if (auto status = toolcli::Parse(app, argc, argv, "reference_server")) return *status;
    try {
        // Kept apart from Serve's own try block so that bad option values exit as usage errors,
        // while a server that cannot start exits with 1.
        CompleteConfig(line, cfg);
    } catch (const std::exception& e) {
        return UsageError(e.what());
    }
    WarnAboutGaps(line, cfg);
    return Serve(cfg, line);
}
