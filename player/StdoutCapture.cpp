/*
 * Swaps fd 1 for the write end of a pipe and reads the other end on a detached thread. Pump cuts
 * the bytes into lines, and Forward picks the destination of each by its prefix.
 */
#include "StdoutCapture.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "Console.h"
#include "platform/engine/Log.h"

namespace player {

namespace {

void Forward(Console& console, const std::string& line) {
    if (line.rfind("[java] ", 0) == 0)
        plat::engine::Log::Info(line);
    else
        console.Line(line);
}

void Pump(int fd, std::shared_ptr<Console> console) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        // Bytes after the last newline stay in pending for the next read: "ab", newline, "cd"
        // forwards ab and keeps cd.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = pending.substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            Forward(*console, line);
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) Forward(*console, pending);
}

}  // namespace

bool StdoutCapture::Start(std::shared_ptr<Console> console) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // Text still buffered must reach the old stdout before fd 1 changes, or it would end up in the
    // pipe.
    std::fflush(stdout);
    if (::dup2(fds[1], STDOUT_FILENO) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    ::close(fds[1]);
    // Lines reach the pump as they are printed, not when a buffer fills.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The thread shares ownership of the console, so the console outlives the caller's pointer.
    std::thread(Pump, fds[0], std::move(console)).detach();
    return true;
}

}  // namespace player
