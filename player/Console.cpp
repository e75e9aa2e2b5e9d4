#include "Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace player {

namespace {
constexpr std::string_view kClearLine = "\r\x1b[K";
}

Console::Console(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

int Console::Columns() const {
    winsize ws{};
    if (terminal_ && ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void Console::Write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the reader went away; nothing sensible to do with our own output
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Console::Line(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::string out;
    if (statusShown_) out += kClearLine;
    out += text;
    out += '\n';
    if (statusShown_) out += status_;
    Write(out);
}

void Console::SetStatus(std::string text) {
    if (!terminal_) return;
    std::lock_guard lock(mutex_);
    if (statusShown_ && text == status_) return;
    status_ = std::move(text);
    std::string out(kClearLine);
    out += status_;
    statusShown_ = !status_.empty();
    Write(out);
}

void Console::HideStatus() {
    if (!terminal_) return;
    std::lock_guard lock(mutex_);
    if (!statusShown_) return;
    Write(kClearLine);
    statusShown_ = false;
}

void Console::Finish() {
    std::lock_guard lock(mutex_);
    if (!statusShown_) return;
    Write("\n");
    statusShown_ = false;
    status_.clear();
}

void ConsoleSink::Write(const plat::engine::LogEntry& entry) {
    if (static_cast<int>(entry.level) < static_cast<int>(minimum_)) return;
    std::string line = plat::engine::FormatLogLine(entry);
    if (console_->terminal()) {
        if (entry.level == plat::engine::LogLevel::Error) line = "\x1b[31m" + line + "\x1b[0m";
        if (entry.level == plat::engine::LogLevel::Warning) line = "\x1b[33m" + line + "\x1b[0m";
    }
    console_->Line(line);
}

}  // namespace player
