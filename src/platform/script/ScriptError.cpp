/*
 * Composes the text a script failure is logged with, and turns such text back into one line for a
 * person. Compose and ScriptErrorLine are two halves of one format, so the prefix, the parentheses
 * and the ": " separator must change in both together.
 */
#include "platform/script/ScriptError.h"

namespace plat::script {

namespace {

constexpr std::string_view kPrefix = "Script error in ";
constexpr std::string_view kTraceback = "\nstack traceback:";

std::string Compose(const std::string& module, const std::string& message,
                    const std::string& traceback, const std::string& where) {
    std::string s = std::string(kPrefix) +
                    (module.empty() ? std::string("<unknown module>") : module);
    if (!where.empty()) s += " (" + where + ")";
    s += ": " + message;
    if (!traceback.empty()) s += "\n" + traceback;
    return s;
}

// Length of a leading "<chunk>:<line>:" (Lua's position form), 0 when there is none.
size_t PositionLength(std::string_view text) {
    size_t colon = text.find(':');
    // For "main:12: boom" the first colon is at 4, the digits end at 7 and the result is 8. A
    // frame such as "[C]: in ?" has no digits after its colon and gives 0.
    if (colon == 0 || colon == std::string_view::npos || text.substr(0, colon).find('\n') !=
                                                            std::string_view::npos)
        return 0;
    size_t end = colon + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == colon + 1 || end >= text.size() || text[end] != ':') return 0;
    return end + 1;
}

}  // namespace

std::optional<std::string> ScriptErrorLine(std::string_view logged) {
    if (logged.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    logged.remove_prefix(kPrefix.size());
    // Searched for before the split, so that the frames do not end up in the message; the + 1
    // below drops the newline.
    const size_t traceAt = logged.find(kTraceback);
    std::string_view head = logged.substr(0, traceAt);
    std::string_view trace =
        traceAt == std::string_view::npos ? std::string_view{} : logged.substr(traceAt + 1);
    // "<module> (<where>): <message>"
    const size_t split = head.find(": ");
    // The first ": " ends the label, so the message may contain more of them, but module and where
    // may not.
    if (split == std::string_view::npos) return std::nullopt;
    std::string_view label = head.substr(0, split), message = head.substr(split + 2);
    std::string_view module = label, where;
    // In "a.dll (X.Update)" the match is at 5 of 16 characters, so where takes 8 characters from 7
    // on.
    if (size_t open = label.find(" ("); open != std::string_view::npos && label.back() == ')') {
        module = label.substr(0, open);
        where = label.substr(open + 2, label.size() - open - 3);
    }

    std::string line;
    if (PositionLength(message) == 0) {
        // The first frame of the script itself ("\t<chunk>:<line>: in ...").
        for (size_t at = 0; at < trace.size();) {
            size_t end = trace.find('\n', at);
            std::string_view frame = trace.substr(at, end == std::string_view::npos ? end : end - at);
            while (!frame.empty() && (frame.front() == '\t' || frame.front() == ' '))
                frame.remove_prefix(1);
            // The "stack traceback:" heading and C frames have no position, so the loop passes
            // over them to the first script frame.
            if (size_t n = PositionLength(frame)) {
                line.assign(frame.substr(0, n));
                line += ' ';
                break;
            }
            if (end == std::string_view::npos) break;
            at = end + 1;
        }
    }
    for (char c : message) line.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
    // Without a position the module at least says whose code it was.
    std::string context(PositionLength(line) ? std::string_view{} : module);
    if (!where.empty()) {
        if (!context.empty()) context += ", ";
        context.append(where);
    }
    // With a position the result reads "main:3: boom (X.Update)", without one "boom (a.dll,
    // X.Update)".
    if (!context.empty()) line += " (" + context + ")";
    return line;
}

// The base is initialised first, so Compose reads the strings before the members move them away.
ScriptError::ScriptError(std::string module, std::string message, std::string traceback,
                         std::string where)
    : std::runtime_error(Compose(module, message, traceback, where)),
      module_(std::move(module)),
      message_(std::move(message)),
      traceback_(std::move(traceback)),
      where_(std::move(where)) {}

}  // namespace plat::script
