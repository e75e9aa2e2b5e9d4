/*
 * Runs a program with its stdin, stdout and stderr on pipes so that a test can talk to it while it
 * lives. The constructor forks and starts two reader threads, which gather stdout as lines and
 * stderr as plain text. They share out_, err_ and openStreams_ with the waiting methods under
 * mutex_, and changed_ wakes a waiter on new data or a finished stream. The exit status is
 * collected in Reap alone and kept in status_, which the destructor checks before it kills.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace e2e {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    int in[2], out[2], err[2];
    // Close-on-exec leaves the child only the copies made by dup2. If it kept in[1] itself,
    // closing the parent's end would never give it end of file on stdin.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name)) envText.push_back(entry);
    }
    for (auto& [k, v] : env) envText.push_back(k + "=" + v);
    // These pointers look into argv and envText, so neither may change from here to execve.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::setpgid(0, 0);  // its own group: a kill reaches what it starts
        ::execve(args[0], args.data(), envp.data());
        // Reached only when execve failed: the parent sees no exception but exit status 127, with
        // this text in StderrText.
        std::string msg = std::string("exec ") + args[0] + ": " + std::strerror(errno) + "\n";
        (void)!::write(STDERR_FILENO, msg.data(), msg.size());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    ::signal(SIGPIPE, SIG_IGN);
    outThread_ = std::thread([this, fd = out[0]] { Read(fd, true); });
    errThread_ = std::thread([this, fd = err[0]] { Read(fd, false); });
}

ChildProcess::~ChildProcess() {
    // The group is killed first, as its members may hold the pipes open and keep the joins below
    // waiting; the second kill covers a child that has not yet called setpgid.
    if (!Reap(false)) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        Reap(true);
    }
    CloseInput();
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
}

void ChildProcess::Read(int fd, bool isStdout) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        if (!isStdout) {
            err_.append(buf, static_cast<size_t>(n));
        } else {
            // A read may end inside a line, so the tail waits in pending: the chunks "ab\ncd" and
            // "ef\n" yield "ab" and then "cdef".
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
                out_.push_back(pending.substr(start, nl - start));
            pending.erase(0, start);
        }
        changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    if (isStdout && !pending.empty()) out_.push_back(pending);
    --openStreams_;
    changed_.notify_all();
}

void ChildProcess::Send(const std::string& text) {
    if (in_ < 0) return;
    const char* p = text.data();
    size_t left = text.size();
    while (left) {
        ssize_t n = ::write(in_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void ChildProcess::CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

// match runs with mutex_ held, so it must not call StdoutLines or another method that locks. out_
// only grows, which lets seen skip the lines already tested after each wake-up.
std::optional<std::string> ChildProcess::WaitForLine(
    const std::function<bool(const std::string&)>& match, Seconds limit) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    std::unique_lock lock(mutex_);
    size_t seen = 0;
    for (;;) {
        for (; seen < out_.size(); ++seen)
            if (match(out_[seen])) return out_[seen];
        if (openStreams_ == 0) return std::nullopt;  // the child closed its output
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; seen < out_.size(); ++seen)
                if (match(out_[seen])) return out_[seen];
            return std::nullopt;
        }
    }
}

std::optional<std::string> ChildProcess::WaitForLineContaining(const std::string& fragment,
                                                               Seconds limit) {
    return WaitForLine(
        [&](const std::string& line) { return line.find(fragment) != std::string::npos; }, limit);
}

bool ChildProcess::Reap(bool block) {
    if (status_) return true;
    int st = 0;
    // waitpid gives the status only once, hence the copy in status_. exit(3) yields 3, death by
    // SIGKILL 128 + 9 = 137.
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

std::optional<int> ChildProcess::Wait(Seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!Reap(false)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Let the readers take what the child wrote last.
    std::unique_lock lock(mutex_);
    // Capped, because a process the child started may still hold the pipes after the child is
    // gone.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return openStreams_ == 0; });
    return status_;
}

void ChildProcess::Kill(int signal) {
    // After reaping, the number may belong to another process.
    if (!status_) ::kill(pid_, signal);
}

std::vector<std::string> ChildProcess::StdoutLines() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::StdoutText() const {
    std::lock_guard lock(mutex_);
    std::string s;
    for (auto& l : out_) s += l + "\n";
    return s;
}

std::string ChildProcess::StderrText() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::string ChildProcess::Transcript() const {
    return "--- stdout ---\n" + StdoutText() + "--- stderr ---\n" + StderrText();
}

}  // namespace e2e
