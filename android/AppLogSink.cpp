/*
 * Builds the sink that log entries go to, chosen at compile time: with SHELL_HAVE_LIBLOG each
 * entry becomes one logcat write under a fixed tag, otherwise a console sink takes it. Both
 * branches define the same factory, so callers need no conditional code.
 */
#include "AppLogSink.h"

#ifdef SHELL_HAVE_LIBLOG
#include <android/log.h>
#endif

namespace shell_android {

#ifdef SHELL_HAVE_LIBLOG
namespace {

class LogcatLogSink : public plat::engine::LogSink {
public:
    void Write(const plat::engine::LogEntry& entry) override {
        int priority = ANDROID_LOG_INFO;
        if (entry.level == plat::engine::LogLevel::Warning) priority = ANDROID_LOG_WARN;
        if (entry.level == plat::engine::LogLevel::Error) priority = ANDROID_LOG_ERROR;
        std::string text = entry.message;
        // An entry "lost" with context "net" is written as "lost [net]"; an empty context adds no
        // brackets.
        if (!entry.context.empty()) text += " [" + entry.context + "]";
        __android_log_write(priority, "StartupShell", text.c_str());
    }
};

}  // namespace

std::shared_ptr<plat::engine::LogSink> MakeAppLogSink() {
    return std::make_shared<LogcatLogSink>();
}
#else
std::shared_ptr<plat::engine::LogSink> MakeAppLogSink() {
    return std::make_shared<plat::engine::ConsoleLogSink>(/*infoToStdout=*/true);
}
#endif

}  // namespace shell_android
