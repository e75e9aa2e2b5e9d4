// Where the library's log lines go: logcat where the build found liblog, else
// the process's standard output (warnings and errors on standard error).
#pragma once
#include <memory>

#include "platform/engine/Log.h"

namespace shell_android {

std::shared_ptr<plat::engine::LogSink> MakeAppLogSink();

}  // namespace shell_android
