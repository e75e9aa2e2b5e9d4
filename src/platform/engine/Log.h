// The engine log: three levels, an optional context object, pluggable sinks.
// Thread-safe: any thread may write; sinks are called under one lock.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace plat::engine {

class GameObject;

enum class LogLevel { Info, Warning, Error };
std::string_view ToString(LogLevel level);

struct LogEntry {
    LogLevel level = LogLevel::Info;
    std::string message;
    std::string context;  // name of the context object, empty when none
    bool fromGame = false;  // written by the game's own code (its log calls), not the shell's
};

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void Write(const LogEntry& entry) = 0;
};

// Writes "[I] message" lines to stderr (stdout for Info when asked).
class ConsoleLogSink : public LogSink {
  public:
    explicit ConsoleLogSink(bool infoToStdout = false) : infoToStdout_(infoToStdout) {}
    void Write(const LogEntry& entry) override;

  private:
    bool infoToStdout_;
};

// Appends one line per entry to a file, flushed per line so a crash keeps it.
class FileLogSink : public LogSink {
  public:
    explicit FileLogSink(std::string path);
    ~FileLogSink() override;
    void Write(const LogEntry& entry) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Keeps every entry in memory; tests read it line by line.
class CaptureLogSink : public LogSink {
  public:
    void Write(const LogEntry& entry) override;
    std::vector<LogEntry> Entries() const;
    std::vector<std::string> Messages() const;
    bool Contains(std::string_view message) const;  // exact message
    bool ContainsSubstring(std::string_view fragment) const;
    size_t Count(std::string_view message) const;  // exact matches
    void Clear();

  private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// "[I] message", "[W] message [Context]": the line form of the console and file sinks.
std::string FormatLogLine(const LogEntry& entry);

// The text of the exception being handled (inside a catch block): what() or a placeholder.
std::string DescribeCurrentException();

// At start the log has one console sink, so a program that never configures the
// log still shows it; ClearSinks removes that one too.
class Log {
  public:
    static void Info(std::string_view message, const GameObject* context = nullptr);
    static void Warning(std::string_view message, const GameObject* context = nullptr);
    static void Error(std::string_view message, const GameObject* context = nullptr);
    static void Write(LogLevel level, std::string_view message,
                      const GameObject* context = nullptr);
    // An entry of the game's own code (LogEntry::fromGame).
    static void WriteFromGame(LogLevel level, std::string_view message,
                              const GameObject* context = nullptr);

    static void AddSink(std::shared_ptr<LogSink> sink);
    static void RemoveSink(const std::shared_ptr<LogSink>& sink);
    static void ClearSinks();

  private:
    static void Dispatch(const LogEntry& entry);
};

// Adds a capture sink for the lifetime of the object (tests).
class ScopedLogCapture {
  public:
    ScopedLogCapture();
    ~ScopedLogCapture();
    CaptureLogSink& operator*() { return *sink_; }
    CaptureLogSink* operator->() { return sink_.get(); }

  private:
    std::shared_ptr<CaptureLogSink> sink_;
};

}  // namespace plat::engine
