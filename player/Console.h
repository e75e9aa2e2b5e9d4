// The player's own output: the terminal or pipe the player was started on.
//
// On a terminal one status line (the loading bar) is redrawn in place and every
// other line is written above it; without a terminal there is no status line
// and each line is written as it comes. Thread-safe: log sinks write from any
// thread.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/engine/Log.h"

namespace player {

class Console {
public:
    // Writes to `fd` (kept open by the caller for the life of the process).
    Console(int fd, bool terminal);

    bool terminal() const { return terminal_; }
    // Columns of the terminal (80 when unknown).
    int Columns() const;

    // One line; on a terminal above the status line, which is drawn again.
    void Line(std::string_view text);
    // Terminal only: the status line, redrawn in place ("" hides it).
    void SetStatus(std::string text);
    // Terminal only: stops drawing the status line until SetStatus is called
    // again (while the user answers a question on the same terminal).
    void HideStatus();
    // Ends the status line so later output starts on a fresh line.
    void Finish();

private:
    void Write(std::string_view bytes);

    std::mutex mutex_;
    int fd_;
    bool terminal_;
    std::string status_;
    bool statusShown_ = false;
};

// Engine log entries at or above `minimum` as console lines ("[E] ..."); on a
// terminal warnings are yellow and errors red.
class ConsoleSink : public plat::engine::LogSink {
public:
    ConsoleSink(std::shared_ptr<Console> console, plat::engine::LogLevel minimum)
        : console_(std::move(console)), minimum_(minimum) {}
    void Write(const plat::engine::LogEntry& entry) override;

private:
    std::shared_ptr<Console> console_;
    plat::engine::LogLevel minimum_;
};

}  // namespace player
