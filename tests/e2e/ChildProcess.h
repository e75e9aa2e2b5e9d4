// A child process with its standard streams on pipes, for tests that run the
// player (and a server on a chosen port) as a user would.
//
// stdout and stderr are read by threads into line lists as they arrive, so a
// test can wait for a line while the child still runs. Waiting always has a
// deadline: a child that hangs fails the test instead of hanging the suite.
// The destructor kills a child that still runs (SIGKILL) and reaps it.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class ChildProcess {
public:
    using Seconds = std::chrono::duration<double>;

    // Starts argv[0] (a path) with the arguments; `env` entries are added to the
    // environment. Throws std::runtime_error when it cannot start.
    explicit ChildProcess(std::vector<std::string> argv,
                          std::map<std::string, std::string> env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Writes to the child's stdin.
    void Send(const std::string& text);
    void CloseInput();

    // Waits until a stdout line satisfies `match` (lines already read count);
    // the line, or nothing when the deadline passed or the child ended without it.
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match,
                                           Seconds limit);
    // Shorthand: a line containing `fragment`.
    std::optional<std::string> WaitForLineContaining(const std::string& fragment, Seconds limit);

    // Exit status (a signal as 128 + number), or nothing when still running at the deadline.
    std::optional<int> Wait(Seconds limit);
    void Kill(int signal);

    std::vector<std::string> StdoutLines() const;
    std::string StdoutText() const;  // every stdout line, each ended by "\n"
    std::string StderrText() const;
    // stdout and stderr for a failure message.
    std::string Transcript() const;

private:
    void Read(int fd, bool isStdout);
    bool Reap(bool block);

    pid_t pid_ = -1;
    int in_ = -1;
    std::optional<int> status_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_;
    std::string err_;
    int openStreams_ = 2;
    std::thread outThread_, errThread_;
};

}  // namespace e2e
