// Runs the reference server (tools/server, executable "reference_server") as a child
// process for integration tests, benchmarks and the demo's test drivers.
//
//     plat::http::ServerProcess server(std::vector<std::string>{"--release", dir});
//     std::string url = server.contentBase() + "Version.txt";   // http://127.0.0.1:P/res/
//     server.AddFault(R"({"path":"/res/a.ab","kind":"status","status":503,"count":2})");
//     auto stats = server.Stats();   // stats.connections, stats.Count("/res/a.ab")
//
// The server listens on 127.0.0.1 on a free port (--port 0). The constructor returns
// once it listens, and throws std::runtime_error (with the server's stderr) when it
// cannot start. The destructor stops it (SIGTERM, then SIGKILL after 5 s); should the
// test process die first, the server exits as its stdin closes.
// Admin calls are plain blocking HTTP/1.0 on a fresh connection each to the server's
// admin port (loopback, behind a token the helper makes), so they do not touch the
// main port's counts.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plat::engine {
class Engine;
}

namespace plat::http {

class ServerProcess {
public:
    struct Options {
        // Further command-line arguments, e.g. {"--release", dir, "--encrypt"}.
        std::vector<std::string> args;
        // Pass --settings with the build's settings file (or `settingsPath` when set).
        bool withSettings = true;
        std::string settingsPath;
        // The executable; default $SHELL_REFERENCE_SERVER, else found in the build tree
        // above the running executable (tools/server/reference_server).
        std::string binary;
        // Start the admin routes (stats, faults) with a fresh token.
        bool admin = true;
    };
    struct Counters {
        uint64_t requests = 0;     // non-admin requests
        uint64_t connections = 0;  // connections accepted on the main port
        uint64_t accepted = 0;     // update queries accepted
        uint64_t refused = 0;      // update queries refused
        std::map<std::string, uint64_t> paths;
        uint64_t Count(const std::string& path) const;
    };

    ServerProcess();
    // The build's settings plus these further arguments.
    explicit ServerProcess(std::vector<std::string> args);
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    int port() const { return port_; }
    int adminPort() const { return adminPort_; }
    bool https() const { return https_; }
    // "http://127.0.0.1:PORT" (https in HTTPS mode), no trailing "/".
    const std::string& baseUrl() const { return baseUrl_; }
    std::string Url(std::string_view path) const { return baseUrl_ + std::string(path); }
    // Where --release and --level folders are served: baseUrl() + "/res/".
    std::string contentBase() const { return baseUrl_ + "/res/"; }

    Counters Stats() const;
    // Adds a fault (the JSON body of POST /admin/fault); throws when refused.
    void AddFault(const std::string& json) const;
    void ClearFaults() const;
    void ResetStats() const;
    // Plain HTTP/1.0 call to the admin port: returns the status, fills `body`.
    int AdminCall(const std::string& method, const std::string& path, const std::string& body,
                  std::string* responseBody = nullptr) const;

    // The server's stderr so far (one line per request).
    std::string Log() const;
    void Stop();
    // Sends `signal` to the server process (a drain test's SIGTERM, SIGKILL, SIGSTOP).
    void Signal(int signal) const;
    // Waits up to `seconds` for the server to exit on its own: its exit status, or -1 when
    // it is still running (then it is killed) or was killed by a signal.
    int WaitForExit(double seconds);

    // Ticks `engine` (`dt` game seconds a frame, a short sleep between frames) until
    // `condition` holds; false when `timeoutSeconds` of real time passed first.
    static bool TickUntil(plat::engine::Engine& engine, const std::function<bool()>& condition,
                          double timeoutSeconds = 30, double dt = 1.0 / 60);

    // A throw-away PKI made with the openssl command line in `dir`: a CA, a server
    // certificate for IP 127.0.0.1 and DNS localhost (unless `serverNames` says otherwise),
    // and one for "wrong.invalid" only.
    struct TestCertificates {
        std::string caPem;
        std::string serverCert, serverKey, serverCertDer;
        std::string wrongHostCert, wrongHostKey;
    };
    static TestCertificates MakeTestCertificates(
        const std::string& dir, const std::string& serverNames = "IP:127.0.0.1,DNS:localhost");

    static std::string FindBinary();
    // Runs the server binary once with `args` (shell words), stdin at its end and without
    // an admin token in the environment, for at most 20 s; stdout and stderr together.
    struct CommandRun {
        int exitCode = -1;
        std::string output;
    };
    static CommandRun RunOnce(const std::string& args);
    // The build's settings file (settings/settings.json in the build tree).
    static std::string BuildSettingsPath();

private:
    int pid_ = -1;
    int outFd_ = -1;
    int stdinFd_ = -1;  // our end of the server's stdin
    int port_ = 0;
    int adminPort_ = 0;
    bool https_ = false;
    std::string baseUrl_;
    std::string dir_;
    std::string logPath_;
    std::string adminToken_;
};

}  // namespace plat::http
