#include "platform/crypto/Digests.h"
#include "platform/testing/ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/engine/Engine.h"
#include "platform/json/Value.h"

extern char** environ;

namespace plat::http {
namespace {

namespace fs = std::filesystem;

std::string FindAbove(const std::string& relative) {
    std::error_code ec;
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    for (int i = 0; i < 8 && !dir.empty(); ++i) {
        fs::path candidate = dir / relative;
        if (fs::exists(candidate, ec)) return candidate.string();
        if (dir == dir.parent_path()) break;
        dir = dir.parent_path();
    }
    return {};
}

// Reads one line from `fd`, waiting at most until `deadline`.
bool ReadLine(int fd, std::string& line, std::chrono::steady_clock::time_point deadline) {
    line.clear();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char c;
        ssize_t got = read(fd, &c, 1);
        if (got <= 0) return false;
        if (c == '\n') return true;
        line.push_back(c);
    }
}

int PortOf(const std::string& url) {
    auto colon = url.rfind(':');
    if (colon == std::string::npos) return 0;
    return std::atoi(url.c_str() + colon + 1);
}

// `bytes` random bytes from the system, as lowercase hex.
std::string RandomHex(size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string raw(bytes, '\0');
    if (!in.read(raw.data(), static_cast<std::streamsize>(bytes)))
        throw std::runtime_error("cannot read /dev/urandom");
    return plat::crypto::LowerHex(raw.data(), raw.size());
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

uint64_t ServerProcess::Counters::Count(const std::string& path) const {
    auto it = paths.find(path);
    return it == paths.end() ? 0 : it->second;
}

std::string ServerProcess::FindBinary() {
    if (const char* env = std::getenv("SHELL_REFERENCE_SERVER"); env && *env) return env;
    std::string found = FindAbove("tools/server/reference_server");
    if (found.empty())
        throw std::runtime_error(
            "reference_server not found (build the target, or set SHELL_REFERENCE_SERVER)");
    return found;
}

std::string ServerProcess::BuildSettingsPath() {
    std::string found = FindAbove("settings/settings.json");
    if (found.empty())
        throw std::runtime_error("settings/settings.json not found in the build tree");
    return found;
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(std::vector<std::string> args)
    : ServerProcess([&] {
          Options o;
          o.args = std::move(args);
          return o;
      }()) {}

ServerProcess::ServerProcess(Options options) {
    std::string binary = options.binary.empty() ? FindBinary() : options.binary;
    char tmpl[] = "/tmp/refserver-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    logPath_ = dir_ + "/stderr.log";

    // The server stops when our end of its stdin closes, so a test process that dies
    // does not leave it running.
    std::vector<std::string> args = {binary, "--port", "0", "--stop-on-stdin-close"};
    if (options.admin) {
        // The admin routes want a token; a fresh one per server, handed over in a file.
        adminToken_ = RandomHex(16);
        std::string tokenPath = dir_ + "/admin-token";
        std::ofstream(tokenPath) << adminToken_ << "\n";
        for (const char* a : {"--admin", "--admin-token-file"}) args.push_back(a);
        args.push_back(tokenPath);
    }
    if (options.withSettings) {
        args.push_back("--settings");
        args.push_back(options.settingsPath.empty() ? BuildSettingsPath() : options.settingsPath);
    }
    args.insert(args.end(), options.args.begin(), options.args.end());
    for (const auto& a : args) https_ = https_ || a == "--cert";
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2], in[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    close(in[0]);
    if (rc != 0) {
        close(fds[0]);
        close(in[1]);
        throw std::runtime_error("cannot start " + binary + ": " + std::strerror(rc));
    }
    pid_ = pid;
    outFd_ = fds[0];
    stdinFd_ = in[1];

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    bool ok = ReadLine(outFd_, line, deadline) && line.rfind("listening on ", 0) == 0;
    if (ok) {
        baseUrl_ = line.substr(std::strlen("listening on "));
        port_ = PortOf(baseUrl_);
        if (options.admin) {
            ok = ReadLine(outFd_, line, deadline) && line.rfind("admin listening on ", 0) == 0;
            if (ok) adminPort_ = PortOf(line);
        }
    }
    if (!ok || port_ <= 0) {
        Stop();
        throw std::runtime_error("reference_server did not start: " + Log());
    }
}

ServerProcess::~ServerProcess() {
    Stop();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void ServerProcess::Signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

int ServerProcess::WaitForExit(double seconds) {
    if (pid_ <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ServerProcess::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }
    if (outFd_ >= 0) {
        close(outFd_);
        outFd_ = -1;
    }
    if (stdinFd_ >= 0) {
        close(stdinFd_);
        stdinFd_ = -1;
    }
}

ServerProcess::CommandRun ServerProcess::RunOnce(const std::string& args) {
    // Bounded, so a server that wrongly starts cannot hang the suite.
    std::string cmd = "env -u REFERENCE_SERVER_ADMIN_TOKEN timeout 20 " + FindBinary() + " " +
                      args + " </dev/null 2>&1";
    CommandRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.output.append(buf, n);
    int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string ServerProcess::Log() const {
    return ReadAll(logPath_);
}

int ServerProcess::AdminCall(const std::string& method, const std::string& path,
                             const std::string& body, std::string* responseBody) const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(adminPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot reach the reference server's admin port");
    }
    std::string req =
        method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + "Authorization: Bearer " +
        adminToken_ + "\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    for (size_t sent = 0; sent < req.size();) {
        ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            throw std::runtime_error("admin request failed");
        }
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
        answer.append(buf, static_cast<size_t>(n));
    close(fd);
    auto sp = answer.find(' ');
    auto headEnd = answer.find("\r\n\r\n");
    if (sp == std::string::npos || headEnd == std::string::npos)
        throw std::runtime_error("bad admin answer: " + answer);
    if (responseBody) *responseBody = answer.substr(headEnd + 4);
    return std::atoi(answer.c_str() + sp + 1);
}

ServerProcess::Counters ServerProcess::Stats() const {
    std::string body;
    if (AdminCall("GET", "/admin/stats", "", &body) != 200)
        throw std::runtime_error("admin stats failed: " + body);
    auto v = plat::json::Parse(body);
    Counters c;
    c.requests = static_cast<uint64_t>(v.At("requests").AsInt());
    c.connections = static_cast<uint64_t>(v.At("connections").AsInt());
    c.accepted = static_cast<uint64_t>(v.At("accepted").AsInt());
    c.refused = static_cast<uint64_t>(v.At("refused").AsInt());
    for (const auto& m : v.At("paths").AsObject())
        c.paths[m.key] = static_cast<uint64_t>(m.value.AsInt());
    return c;
}

void ServerProcess::AddFault(const std::string& json) const {
    std::string body;
    if (AdminCall("POST", "/admin/fault", json, &body) != 200)
        throw std::runtime_error("fault refused: " + body);
}

void ServerProcess::ClearFaults() const {
    AdminCall("POST", "/admin/clear", "");
}

void ServerProcess::ResetStats() const {
    AdminCall("POST", "/admin/reset", "");
}

}  // namespace plat::http

namespace plat::http {

bool ServerProcess::TickUntil(plat::engine::Engine& engine, const std::function<bool()>& condition,
                              double timeoutSeconds, double dt) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        engine.Tick(dt);
        if (!condition()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

namespace {
void RunCommand(const std::string& command) {
    std::string full = command + " >/dev/null 2>&1";
    if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}
}  // namespace

ServerProcess::TestCertificates ServerProcess::MakeTestCertificates(
    const std::string& dir, const std::string& serverNames) {
    std::filesystem::create_directories(dir);
    TestCertificates t;
    t.caPem = dir + "/ca.pem";
    t.serverCert = dir + "/server.pem";
    t.serverKey = dir + "/server.key";
    t.serverCertDer = dir + "/server.der";
    t.wrongHostCert = dir + "/wrong.pem";
    t.wrongHostKey = dir + "/wrong.key";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    RunCommand("openssl req -x509" + ec + " -keyout '" + dir + "/ca.key' -out '" + t.caPem +
               "' -days 2 -subj '/CN=Shell Test CA'" +
               " -addext 'basicConstraints=critical,CA:TRUE'" +
               " -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    auto leaf = [&](const std::string& name, const std::string& cert, const std::string& key,
                    const std::string& cn, const std::string& san) {
        std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
        std::ofstream(ext) << "subjectAltName=" << san << "\n"
                           << "basicConstraints=CA:FALSE\n"
                           << "extendedKeyUsage=serverAuth\n";
        RunCommand("openssl req" + ec + " -keyout '" + key + "' -out '" + csr +
                   "' -subj '/CN=" + cn + "'");
        RunCommand("openssl x509 -req -in '" + csr + "' -CA '" + t.caPem + "' -CAkey '" + dir +
                   "/ca.key' -CAcreateserial -out '" + cert + "' -days 2 -extfile '" + ext + "'");
    };
    leaf("server", t.serverCert, t.serverKey, "127.0.0.1", serverNames);
    leaf("wrong", t.wrongHostCert, t.wrongHostKey, "wrong.invalid", "DNS:wrong.invalid");
    RunCommand("openssl x509 -in '" + t.serverCert + "' -outform der -out '" + t.serverCertDer +
               "'");
    return t;
}

}  // namespace plat::http
