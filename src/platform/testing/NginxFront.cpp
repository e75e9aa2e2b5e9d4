/*
 * Runs a real nginx as a child process from a configuration generated in a private temporary
 * folder. The constructor settles the port and calls TryStart, which writes the configuration,
 * forks and waits for the pid file. Callers take LogSize before their requests and pass it to
 * Since, which sums up the access log lines added after it. The destructor stops the child before
 * removing the folder it writes to.
 */
#include "platform/testing/NginxFront.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace plat::http {
namespace {

namespace fs = std::filesystem;

std::string NginxBinary() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return "nginx";  // looked up in PATH
}

// A port nothing listens on now (the kernel's pick); nginx binds it a moment later, so a
// start that loses it to another process tries again.
int FreePort(const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // The zeroed port asks the kernel to choose one; getsockname then reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port on " + address);
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

// A file that cannot be opened gives "", so a start that failed before logging still yields a
// message.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

NginxFront::NginxFront(Options options) : options_(std::move(options)) {
    char tmpl[] = "/tmp/nginx-front-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    // Remembered here because TryStart overwrites options_.port with the port it tries.
    const bool pick = options_.port == 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (TryStart(pick ? FreePort(options_.address) : options_.port)) return;
        // A port the caller fixed would be the same on every attempt, so it gets only one.
        if (!pick) break;
    }
    // Read before the folder goes; it holds the last attempt's errors, as TryStart removes the
    // older log.
    std::string log = ReadAll(dir_ + "/error.log");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw std::runtime_error("nginx did not start: " + log);
}

NginxFront::~NginxFront() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool NginxFront::TryStart(int port) {
    // Kept so that baseUrl names the port actually in use.
    options_.port = port;
    fs::create_directories(dir_ + "/tmp");
    std::ostringstream conf;
    // Workers as root: the folders served belong to whoever runs the tests.
    conf << "user root;\nworker_processes 2;\ndaemon off;\n"
         << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
         << "events { worker_connections 4096; }\nhttp {\n"
         << "  log_format front '$msec $connection $server_protocol $status $request_uri';\n"
         << "  access_log " << dir_ << "/access.log front;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        conf << "  " << t << "_temp_path " << dir_ << "/tmp/" << t << ";\n";
    conf << "  sendfile on; keepalive_timeout 60; keepalive_requests 1000000;\n"
         << "  server {\n"
         << "    listen " << options_.address << ":" << port << " ssl http2;\n"
         << "    ssl_certificate " << options_.certificate << ";\n"
         << "    ssl_certificate_key " << options_.key << ";\n";
    // The path is made absolute because nginx resolves relative ones against its own prefix, not
    // the caller's working directory.
    if (!options_.content.empty())
        conf << "    location /res/ { alias " << fs::absolute(options_.content).string() << "/; }\n";
    if (!options_.upstream.empty())
        conf << "    location = /u3dupdate {\n      proxy_pass " << options_.upstream
             << ";\n      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n    }\n";
    conf << "    location / { return 404; }\n  }\n}\n";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx reads it.
    std::ofstream(dir_ + "/nginx.conf") << conf.str();
    // A pid file left by an earlier attempt would make the wait below report success too early.
    fs::remove(dir_ + "/nginx.pid");
    fs::remove(dir_ + "/error.log");

    std::vector<std::string> argv = options_.launcher;
    argv.insert(argv.end(), {NginxBinary(), "-p", dir_, "-e", dir_ + "/error.log", "-c",
                             dir_ + "/nginx.conf"});
    // These pointers refer to the strings in argv, which must not change until the exec; the null
    // pointer ends the list for execvp.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // SIGTERM lets nginx's master take its workers with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come. The changed
        // parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    // nginx writes its pid file once its sockets listen.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has exited and been reaped, so its pid may be reused; clearing it keeps
            // Stop from signalling a stranger.
            pid_ = -1;
            return false;
        }
        if (fs::exists(dir_ + "/nginx.pid")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running after 20 seconds without a pid file: ended here, so a retry does not leave it
    // behind.
    Stop();
    return false;
}

void NginxFront::Stop() {
    // Also makes a second call harmless, and keeps -1 from reaching kill, where it would address
    // every process it may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the child could still be writing when the
    // folder is removed.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string NginxFront::baseUrl() const {
    return "https://" + options_.address + ":" + std::to_string(options_.port);
}

uint64_t NginxFront::LogSize() const {
    std::error_code ec;
    auto n = fs::file_size(dir_ + "/access.log", ec);
    // No log yet counts as 0, so Since then reads from the start.
    return ec ? 0 : n;
}

NginxFront::Seen NginxFront::Since(uint64_t from) const {
    std::ifstream in(dir_ + "/access.log");
    in.seekg(static_cast<std::streamoff>(from));
    Seen seen;
    double at = 0;
    std::string connection, protocol, rest;
    // Follows the order of log_format: "12.5 7 HTTP/2.0 200 /res/a" gives at 12.5, connection "7"
    // and protocol "HTTP/2.0". getline takes the status and URI, leaving the stream at the next
    // line.
    while (in >> at >> connection >> protocol && std::getline(in, rest)) {
        seen.lastAnswer = std::max(seen.lastAnswer, at);
        seen.connections.insert(connection);
        seen.protocols.insert(protocol);
        ++seen.requests;
    }
    return seen;
}

}  // namespace plat::http
