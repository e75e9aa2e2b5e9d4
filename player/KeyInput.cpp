#include "KeyInput.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace player {

struct KeyInput::Saved {
    termios mode;
};

KeyInput::KeyInput(int fd) : fd_(fd), terminal_(::isatty(fd) == 1) {}

KeyInput::~KeyInput() {
    Restore();
}

void KeyInput::TakeTerminal() {
    if (!terminal_ || saved_) return;
    termios mode{};
    if (::tcgetattr(fd_, &mode) != 0) return;
    saved_ = std::make_unique<Saved>(Saved{mode});
    mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));  // Ctrl-C still interrupts
    // A blocking read (the consent prompt's) waits for one key; Poll() asks poll() first.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &mode);
}

void KeyInput::Enable() {
    if (enabled_) return;
    enabled_ = true;
    TakeTerminal();
}

void KeyInput::Restore() {
    if (!saved_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_->mode);
    saved_.reset();
}

std::string KeyInput::Poll() {
    std::string keys;
    if (!enabled_ || closed_) return keys;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) break;
        char buf[256];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // A terminal in this mode reads 0 when no key is waiting; a pipe reads 0 at its end.
            if (!terminal_) closed_ = true;
            break;
        }
        keys.append(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) break;
    }
    return keys;
}

}  // namespace player
