// The player's own output: the terminal or pipe the player was started on.
//
// On a terminal one status line (the loading bar) is redrawn in place and every
// other line is written above it, cut to the terminal's width (a wrapped line
// would pile up under the redrawn one); without a terminal there is no status
// line and each line is written whole as it comes. Colour escapes are dropped
// when colour is off (no terminal, NO_COLOR, TERM=dumb), so callers may always
// add them. Thread-safe: log sinks write from any thread.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/Log.h"

namespace player {

struct ConsoleStyle {
    bool live = false;    // a terminal that redraws a status line in place
    bool colour = false;  // colour escapes are shown
};

// What `fd` can show, by the usual conventions: a terminal unless TERM=dumb is
// live; colour on a live terminal unless NO_COLOR is set to anything not empty.
ConsoleStyle DetectStyle(int fd);

// `text` without its ANSI escape sequences.
std::string StripEscapes(std::string_view text);
// `text` cut to `columns` visible columns (escapes take none, East Asian wide
// characters two); an escape that was open at the cut is closed.
std::string CutToColumns(std::string_view text, int columns);

// Plain `text` (no escapes) broken into lines of at most `columns` columns, at a
// space where one is in the line's second half; every line after the first starts
// with `indent`.
std::vector<std::string> WrapToColumns(std::string_view text, int columns, std::string_view indent);

class Console {
public:
    // Writes to `fd` (kept open by the caller for the life of the process).
    Console(int fd, ConsoleStyle style);
    // A live, colourful terminal or a plain pipe.
    Console(int fd, bool terminal) : Console(fd, ConsoleStyle{terminal, terminal}) {}

    bool terminal() const { return style_.live; }
    bool colour() const { return style_.colour; }
    // Columns of the terminal (80 when unknown).
    int Columns() const;

    // One line; on a terminal above the status line, which is drawn again.
    void Line(std::string_view text);
    // One line of plain text that must be read whole (a failure's cause): on a
    // terminal wrapped to its width, continued lines indented, instead of cut;
    // `colour` (an escape, may be empty) applies to each part.
    void LineWrapped(std::string_view text, std::string_view colour = {});
    // Terminal only: the status line, redrawn in place ("" hides it).
    void SetStatus(std::string text);
    // Terminal only: stops drawing the status line until SetStatus is called
    // again (while the user answers a question on the same terminal).
    void HideStatus();
    // Ends the status line so later output starts on a fresh line.
    void Finish();

private:
    void Write(std::string_view bytes);
    std::string Fit(std::string_view text) const;

    std::mutex mutex_;
    int fd_;
    ConsoleStyle style_;
    std::string status_;
    bool statusShown_ = false;
};

// Engine log entries at or above `minimum` as console lines ("[E] ..."); warnings
// are yellow and errors red where colour is on.
class ConsoleSink : public plat::engine::LogSink {
public:
    // `gameOnly`: only the entries of the game's own code.
    ConsoleSink(std::shared_ptr<Console> console, plat::engine::LogLevel minimum,
                bool gameOnly = false)
        : console_(std::move(console)), minimum_(minimum), gameOnly_(gameOnly) {}
    void Write(const plat::engine::LogEntry& entry) override;

private:
    std::shared_ptr<Console> console_;
    plat::engine::LogLevel minimum_;
    bool gameOnly_;
};

// Script errors of the game's code as they are logged, one red console line each
// ("game: script error: Game.dll:12: attempt to ... (Entry.Update)"); the
// traceback stays in player.log.
class ScriptErrorSink : public plat::engine::LogSink {
public:
    explicit ScriptErrorSink(std::shared_ptr<Console> console) : console_(std::move(console)) {}
    void Write(const plat::engine::LogEntry& entry) override;

private:
    std::shared_ptr<Console> console_;
};

// player.log: one line per entry with the local time to the millisecond in
// front ("2026-12-24 21:30:05.123 [I] message"), flushed per line.
class TimestampedFileSink : public plat::engine::LogSink {
public:
    explicit TimestampedFileSink(const std::string& path);  // throws when it cannot open
    ~TimestampedFileSink() override;
    void Write(const plat::engine::LogEntry& entry) override;

private:
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

}  // namespace player
