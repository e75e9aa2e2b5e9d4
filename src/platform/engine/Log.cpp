#include "platform/engine/Log.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/engine/GameObject.h"

namespace plat::engine {

namespace {

struct LogState {
    // Recursive because a sink may call Log again from its Write on the same thread; a plain mutex
    // would deadlock there.
    std::recursive_mutex mutex;
    std::vector<std::shared_ptr<LogSink>> sinks{std::make_shared<ConsoleLogSink>()};
};

// Never destroyed: objects torn down at exit may still log.
LogState& State() {
    static LogState* state = new LogState;
    return *state;
}

char LevelLetter(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return 'I';
        case LogLevel::Warning:
            return 'W';
        case LogLevel::Error:
            return 'E';
    }
    // Reached only when the level holds a value outside the enumerators, for example after a cast.
    return '?';
}

}  // namespace

std::string_view ToString(LogLevel level) {
    switch (level) {
        case LogLevel::Info:
            return "Info";
        case LogLevel::Warning:
            return "Warning";
        case LogLevel::Error:
            return "Error";
    }
    return "Unknown";
}

std::string FormatLogLine(const LogEntry& entry) {
    std::string line = "[";
    line += LevelLetter(entry.level);
    line += "] ";
    line += entry.message;
    if (!entry.context.empty()) {
        line += " [";
        line += entry.context;
        line += "]";
    }
    return line;
}

// Rethrows the active exception to find its type, so it must run while one is being handled; with
// none, the bare throw ends the program through std::terminate.
std::string DescribeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

void ConsoleLogSink::Write(const LogEntry& entry) {
    std::FILE* out = (infoToStdout_ && entry.level == LogLevel::Info) ? stdout : stderr;
    std::string line = FormatLogLine(entry);
    line += '\n';
    // The newline is already in the text, so the whole line goes out in one call and is not split
    // by other writers to the stream in this process.
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

struct FileLogSink::Impl {
    std::mutex mutex;
    std::FILE* file = nullptr;
};

FileLogSink::FileLogSink(std::string path) : impl_(std::make_unique<Impl>()) {
    impl_->file = std::fopen(path.c_str(), "a");
    // Throwing here means no FileLogSink exists without an open file, which is why Write uses the
    // handle unchecked.
    if (!impl_->file) throw std::runtime_error("cannot open log file: " + path);
}

FileLogSink::~FileLogSink() {
    if (impl_->file) std::fclose(impl_->file);
}

void FileLogSink::Write(const LogEntry& entry) {
    std::string line = FormatLogLine(entry);
    line += '\n';
    // The line is built before the lock is taken, so the lock covers just the write and the flush.
    std::lock_guard lock(impl_->mutex);
    std::fwrite(line.data(), 1, line.size(), impl_->file);
    std::fflush(impl_->file);
}

void CaptureLogSink::Write(const LogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> CaptureLogSink::Entries() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can walk it while other threads keep logging.
    return entries_;
}

std::vector<std::string> CaptureLogSink::Messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.message);
    return out;
}

bool CaptureLogSink::Contains(std::string_view message) const {
    // Takes no lock here: Count locks mutex_, which is not recursive, and a second lock on this
    // thread would deadlock.
    return Count(message) > 0;
}

bool CaptureLogSink::ContainsSubstring(std::string_view fragment) const {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const LogEntry& e) {
        return e.message.find(fragment) != std::string::npos;
    });
}

size_t CaptureLogSink::Count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(
        entries_.begin(), entries_.end(), [&](const LogEntry& e) { return e.message == message; }));
}

void CaptureLogSink::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

void Log::Info(std::string_view message, const GameObject* context) {
    Write(LogLevel::Info, message, context);
}

void Log::Warning(std::string_view message, const GameObject* context) {
    Write(LogLevel::Warning, message, context);
}

void Log::Error(std::string_view message, const GameObject* context) {
    Write(LogLevel::Error, message, context);
}

void Log::Write(LogLevel level, std::string_view message, const GameObject* context) {
    Dispatch(LogEntry{level, std::string(message), context ? context->name() : std::string()});
}

void Log::WriteFromGame(LogLevel level, std::string_view message, const GameObject* context) {
    Dispatch(LogEntry{level, std::string(message), context ? context->name() : std::string(), true});
}

void Log::Dispatch(const LogEntry& entry) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    // A copy, so a sink may add or remove sinks without breaking this loop.
    auto sinks = state.sinks;
    for (auto& sink : sinks) {
        try {
            sink->Write(entry);
        } catch (...) {
            // A failing sink must not take the caller down; the other sinks still get the line.
        }
    }
}

void Log::AddSink(std::shared_ptr<LogSink> sink) {
    // Null sinks are dropped here because Write calls each sink without a check.
    if (!sink) return;
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.sinks.push_back(std::move(sink));
}

void Log::RemoveSink(const std::shared_ptr<LogSink>& sink) {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    // Removes every occurrence: a sink added twice gets each entry twice, and one call takes both
    // out. An unknown sink changes nothing.
    std::erase(state.sinks, sink);
}

void Log::ClearSinks() {
    auto& state = State();
    std::lock_guard lock(state.mutex);
    state.sinks.clear();
}

ScopedLogCapture::ScopedLogCapture() : sink_(std::make_shared<CaptureLogSink>()) {
    Log::AddSink(sink_);
}

ScopedLogCapture::~ScopedLogCapture() {
    Log::RemoveSink(sink_);
}

}  // namespace plat::engine
