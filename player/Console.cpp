/*
 * Writes log entries and a redrawn status line to a terminal or pipe, and timestamped entries to a
 * file. The sinks turn an engine log entry into text, and the two console sinks hand it to
 * Console::Line, which fits it to the terminal and puts it above the status line. Fitting rests on
 * the helpers that skip escapes and count columns per character. One mutex per Console covers the
 * status text, its shown flag and the output, so a line and its status redraw go out together.
 */
#include "Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/script/ScriptError.h"

namespace player {

namespace {

// Carriage return, then erase to the end of the row. This clears one row only, so it relies on Fit
// keeping the status line from wrapping.
constexpr std::string_view kClearLine = "\r\x1b[K";

// Length of the escape sequence at `i` (CSI "ESC [ ... final" or a two-byte
// "ESC x"), 0 when there is none.
size_t EscapeLength(std::string_view s, size_t i) {
    if (s[i] != '\x1b' || i + 1 >= s.size()) return 0;
    // Parameter bytes are skipped up to a final byte in 0x40..0x7e: for "\x1b[31m" that is the 'm'
    // at offset 4, giving length 5.
    if (s[i + 1] != '[') return 2;
    size_t j = i + 2;
    while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7e)) ++j;
    // A sequence without its final byte takes the rest of the text, so its fragment is not counted
    // as visible characters.
    return j < s.size() ? j + 1 - i : s.size() - i;
}

// One UTF-8 character at `i`: its byte length and its code point.
size_t Utf8Length(std::string_view s, size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; a byte that fits no pattern counts as one
    // character, so callers still advance.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A character cut off by the end of the text is taken bytewise, which keeps the loop below
    // inside the view.
    if (i + n > s.size()) n = 1;
    // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four.
    cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    return n;
}

int ColumnsOf(char32_t cp) {
    if (cp < 0x20) return 0;
    bool wide = (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf) ||
                (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) ||
                (cp >= 0xfe30 && cp <= 0xfe4f) || (cp >= 0xff00 && cp <= 0xff60) ||
                (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1faff) ||
                (cp >= 0x20000 && cp <= 0x3fffd);
    return wide ? 2 : 1;
}

bool EnvSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

}  // namespace

ConsoleStyle DetectStyle(int fd) {
    ConsoleStyle style;
    if (::isatty(fd) != 1) return style;
    const char* term = std::getenv("TERM");
    // An unset TERM still counts as live; only the exact value "dumb" turns it off.
    style.live = !(term && std::string_view(term) == "dumb");
    style.colour = style.live && !EnvSet("NO_COLOR");
    return style;
}

std::string StripEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (size_t n = EscapeLength(text, i)) {
            i += n;
            continue;
        }
        out += text[i++];
    }
    return out;
}

std::string CutToColumns(std::string_view text, int columns) {
    std::string out;
    int used = 0;
    bool escapes = false;
    for (size_t i = 0; i < text.size();) {
        if (size_t n = EscapeLength(text, i)) {
            out.append(text.substr(i, n));
            escapes = true;
            i += n;
            continue;
        }
        char32_t cp = 0;
        size_t n = Utf8Length(text, i, cp);
        int w = ColumnsOf(cp);
        // A wide character is not split: with 3 columns, two wide characters give 2 + 2 > 3, so
        // only the first is kept. Zero-width characters still pass when the row is full.
        if (used + w > columns) {
            if (escapes) out += "\x1b[0m";
            return out;
        }
        used += w;
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::vector<std::string> WrapToColumns(std::string_view text, int columns, std::string_view indent) {
    std::vector<std::string> lines;
    std::string rest(text);
    const int indentColumns = static_cast<int>(indent.size());
    for (bool first = true;; first = false) {
        std::string line = first ? rest : std::string(indent) + rest;
        std::string part = CutToColumns(line, columns);
        // Equal sizes mean nothing was cut. The other test ends the loop when a continued line
        // could not hold the indent plus one wide character, since rest might then never shrink;
        // the line is kept overlong instead.
        if (part.size() == line.size() || columns <= indentColumns + 1) {
            lines.push_back(line);
            return lines;
        }
        size_t space = part.rfind(' ');
        const size_t head = first ? 0 : indent.size();
        // With 10 columns, "aaaa bbbb cccc" is cut to "aaaa bbbb " and the space at 9 is past the
        // middle at 5, so the part becomes "aaaa bbbb". An earlier space would leave a short line,
        // so the word is split instead.
        if (space != std::string::npos && space > head + (part.size() - head) / 2) part.resize(space);
        lines.push_back(part);
        // The indent is not part of rest, so it is subtracted. The byte count holds only for text
        // without escapes, as a cut may append a reset.
        size_t used = part.size() - head;
        rest = rest.substr(used);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        if (rest.empty()) return lines;
    }
}

Console::Console(int fd, ConsoleStyle style) : fd_(fd), style_(style) {}

void Console::LineWrapped(std::string_view text, std::string_view colour) {
    auto paint = [&](const std::string& part) {
        return colour.empty() ? part : std::string(colour) + part + "\x1b[0m";
    };
    if (!style_.live) {
        Line(paint(std::string(text)));
        return;
    }
    // The width matches the cut in Fit, so Line does not shorten the parts again. Colour is added
    // after wrapping, because the wrapping counts bytes of plain text.
    for (const auto& part : WrapToColumns(text, Columns() - 1, "  ")) Line(paint(part));
}

int Console::Columns() const {
    winsize ws{};
    // Asked anew on each call, so a resized terminal takes effect with the next line.
    if (style_.live && ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

std::string Console::Fit(std::string_view text) const {
    std::string s = style_.colour ? std::string(text) : StripEscapes(text);
    // The last column stays free: a line that fills it makes some terminals wrap.
    if (style_.live) s = CutToColumns(s, Columns() - 1);
    return s;
}

// Repeats until all bytes are out, as write() may accept only some. It takes no lock itself:
// callers already hold mutex_, which is not recursive.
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
    std::string fitted = Fit(text);
    std::lock_guard lock(mutex_);
    std::string out;
    if (statusShown_) out += kClearLine;
    out += fitted;
    out += '\n';
    // Redrawn without a newline, so the cursor stays on the status row and the next kClearLine
    // wipes it.
    if (statusShown_) out += Fit(status_);
    Write(out);
}

void Console::SetStatus(std::string text) {
    if (!style_.live) return;
    std::lock_guard lock(mutex_);
    // Skips needless redraws, but after HideStatus the same text is drawn again because
    // statusShown_ is false.
    if (statusShown_ && text == status_) return;
    status_ = std::move(text);
    std::string out(kClearLine);
    out += Fit(status_);
    statusShown_ = !status_.empty();
    Write(out);
}

void Console::HideStatus() {
    if (!style_.live) return;
    std::lock_guard lock(mutex_);
    if (!statusShown_) return;
    Write(kClearLine);
    statusShown_ = false;
}

// Unlike HideStatus, leaves the last status visible and moves below it.
void Console::Finish() {
    std::lock_guard lock(mutex_);
    if (!statusShown_) return;
    Write("\n");
    statusShown_ = false;
    status_.clear();
}

void ConsoleSink::Write(const plat::engine::LogEntry& entry) {
    // Relies on the LogLevel values rising with severity.
    if (static_cast<int>(entry.level) < static_cast<int>(minimum_)) return;
    if (gameOnly_ && !entry.fromGame) return;
    std::string line = plat::engine::FormatLogLine(entry);
    if (entry.level == plat::engine::LogLevel::Error) line = "\x1b[31m" + line + "\x1b[0m";
    if (entry.level == plat::engine::LogLevel::Warning) line = "\x1b[33m" + line + "\x1b[0m";
    console_->Line(line);
}

void ScriptErrorSink::Write(const plat::engine::LogEntry& entry) {
    if (entry.level != plat::engine::LogLevel::Error) return;
    if (auto line = plat::script::ScriptErrorLine(entry.message))
        console_->Line("\x1b[31mgame: script error: " + *line + "\x1b[0m");
}

TimestampedFileSink::TimestampedFileSink(const std::string& path) {
    file_ = std::fopen(path.c_str(), "a");
    if (!file_)
        throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
}

TimestampedFileSink::~TimestampedFileSink() {
    if (file_) std::fclose(file_);
}

void TimestampedFileSink::Write(const plat::engine::LogEntry& entry) {
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char stamp[40];
    size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + n, sizeof stamp - n, ".%03d ", static_cast<int>(millis));
    // An entry of several lines (a version list) keeps the stamp on each, so every
    // line of the file says when and how severe.
    std::string text = plat::engine::FormatLogLine(entry);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // Reuses the four-character level prefix, so the second line of an info entry also starts with
    // the stamp and "[I] ".
    std::string continuation = std::string(stamp) + text.substr(0, 4);  // "[I] "
    std::string line = stamp;
    for (size_t i = 0; i < text.size(); ++i) {
        line += text[i];
        if (text[i] == '\n' && i + 1 < text.size()) line += continuation;
    }
    line += '\n';
    // The text is built before locking, so the lock covers only the write and flush, and entries
    // from different threads do not mix.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

}  // namespace player
