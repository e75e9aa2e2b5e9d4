// reference_server: the update + content server used by the tests, the demo and the benchmarks.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "ReferenceServer.h"

namespace {

constexpr const char* kFooter = R"(
Routes:
  POST /u3dupdate, POST <test-prefix>/u3dupdate
        the signed version query: checks sign, et (not past, at most lifetime+skew
        ahead), nonce_str (once per lifetime) and ngister (HMAC-SHA256 hex of
        route "\n" et "\n" nonce under desktop.ngister_key). Answers
        {"code":0,"ecp":0,"status":"ok","url":"<content-base>/","data":{...}} or,
        with --encrypt, {"code":0,"ecp":1,"data":"<Base64 IV|ciphertext|tag>"}
        (AES-GCM under desktop.aes_key of {"data":{"status":"ok","url":...}}).
        A refused query gets 403 and a one-line reason.
  GET <prefix>/<path>   static files of the mounted folders. --release and --level
        are both mounted at /res (looked up in the order given), so "Version.txt",
        "Level.txt" and the bundles share the content base <host>/res/.
  GET /admin/stats      {"requests","connections","accepted","refused","faults","paths"}
  POST /admin/fault     add a fault: {"path":"/res/a.ab","kind":"status","count":2,"status":503}
  POST /admin/clear     remove every fault (also DELETE /admin/fault)
  POST /admin/reset     zero the request counters
  In HTTPS mode the admin routes are also served over plain HTTP on a second port.

Faults (--fault PATH=KIND[,key=value...], repeatable; PATH may end in "*"):
  status[,status=503][,seconds=RETRY_AFTER]  notfound  corrupt  stall,seconds=S[,after=BYTES]
  throttle,rate=BYTES_PER_SECOND  drop[,after=BYTES]  norange  noifrange
  each with [,count=N] (default: all)
Static files carry ETag and Last-Modified and answer one byte range (Range, If-Range).

Output: the first stdout line is "listening on http(s)://HOST:PORT"; in HTTPS mode a
second line "admin listening on http://HOST:PORT". Request lines go to stderr.
Stops on SIGINT or SIGTERM.)";

}  // namespace

int main(int argc, char** argv) {
    refserver::ServerConfig cfg;
    CLI::App app{"Reference update and content server of the start-up shell"};
    app.footer(kFooter);
    std::vector<std::string> releases, levels, mounts, faults;
    std::string settings, contentBase, cert, key;
    int adminPort = -1;
    app.add_option("--host", cfg.host, "address to bind")->capture_default_str();
    app.add_option("--port", cfg.port, "port to bind; 0 picks a free one")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--settings", settings,
                   "settings file (shell.SignSuffix, desktop.ngister_key, desktop.aes_key)")
        ->check(CLI::ExistingFile);
    app.add_option("--release", releases, "release folder served at /res")
        ->check(CLI::ExistingDirectory);
    app.add_option("--level", levels, "on-demand folder, also served at /res")
        ->check(CLI::ExistingDirectory);
    app.add_option("--mount", mounts, "PREFIX=DIR: serve DIR under PREFIX");
    app.add_option("--content-base", contentBase,
                   "download base answered by /u3dupdate (default <scheme>://HOST:PORT/res)");
    app.add_option("--test-prefix", cfg.testPrefix, "path prefix of the test server")
        ->capture_default_str();
    app.add_flag("--encrypt", cfg.encrypt, "answer \"ecp\" 1 with an enciphered \"data\"");
    app.add_flag("--omit-data", cfg.omitData, "leave \"data\" out of plain answers");
    app.add_flag("!--no-ngister-check", cfg.checkNgister, "accept any ngister value");
    app.add_option("--lifetime", cfg.lifetimeSeconds, "seconds a signed query may live")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--skew", cfg.skewSeconds, "allowed clock skew in seconds")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option("--cert", cert, "HTTPS: certificate chain (PEM)")->check(CLI::ExistingFile);
    app.add_option("--key", key, "HTTPS: private key (PEM)")->check(CLI::ExistingFile);
    app.add_option("--admin-port", adminPort, "HTTPS: plain-HTTP admin port (default: free)")
        ->check(CLI::Range(0, 65535));
    app.add_flag("!--no-admin", cfg.admin, "disable the /admin routes");
    app.add_flag("--quiet,-q", cfg.quiet, "no request lines on stderr");
    bool stopOnStdinClose = false;
    app.add_flag("--stop-on-stdin-close", stopOnStdinClose,
                 "exit when stdin reaches its end (a parent process that dies takes the server "
                 "with it)");
    app.add_option("--fault", faults, "PATH=KIND[,key=value...]: inject a fault (see below)");

    try {
        app.parse(argc, argv);
        if (!settings.empty()) cfg.settingsPath = settings;
        if (!contentBase.empty()) cfg.contentBase = contentBase;
        if (!cert.empty()) cfg.certPath = cert;
        if (!key.empty()) cfg.keyPath = key;
        if (adminPort >= 0) cfg.adminPort = adminPort;
        cfg.testPrefix = cfg.testPrefix.empty() ? "" : refserver::NormalisePrefix(cfg.testPrefix);
        for (const auto& d : releases) cfg.mounts.push_back(refserver::ParseMount("/res=" + d));
        for (const auto& d : levels) cfg.mounts.push_back(refserver::ParseMount("/res=" + d));
        for (const auto& m : mounts) cfg.mounts.push_back(refserver::ParseMount(m));
        for (const auto& f : faults) cfg.faults.push_back(refserver::ParseFaultSpec(f));
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        std::cerr << "reference_server: " << e.what()
                  << "\nRun with --help for more information.\n";
        return 2;
    }

    // Signals are taken by one thread; every other thread (the server's too) blocks them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    try {
        refserver::ReferenceServer server(cfg);
        int port = server.Bind();
        std::printf("listening on %s://%s:%d\n", cfg.https() ? "https" : "http", cfg.host.c_str(),
                    port);
        if (server.adminPort() > 0)
            std::printf("admin listening on http://%s:%d\n", cfg.host.c_str(), server.adminPort());
        std::fflush(stdout);
        std::thread([&server, stopSignals] {
            int sig = 0;
            sigwait(&stopSignals, &sig);
            // Idle keep-alive connections would hold the worker threads for their whole
            // time-out; nothing is left to save, so leave at once.
            server.Stop();
            std::fflush(stderr);
            std::_Exit(0);
        }).detach();
        if (stopOnStdinClose) {
            std::thread([] {
                char buf[256];
                while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
                }
                std::fflush(stderr);
                std::_Exit(0);
            }).detach();
        }
        server.Run();
    } catch (const std::exception& e) {
        std::cerr << "reference_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
