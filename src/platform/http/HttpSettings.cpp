/*
 * Keeps one process-wide HttpSettings behind a mutex and hands it out by value, so a copy already
 * taken does not change when Set runs. Set checks the new values before it takes the lock, and a
 * refused one leaves the stored settings as they were.
 */
#include "platform/http/HttpSettings.h"

#include <mutex>
#include <stdexcept>

namespace plat::http {
namespace {
std::mutex g_mutex;
HttpSettings& Stored() {
    static HttpSettings s;
    return s;
}
}  // namespace

HttpSettings HttpSettings::Current() {
    std::lock_guard lock(g_mutex);
    return Stored();
}

void HttpSettings::Set(HttpSettings settings) {
    if (settings.connectTimeoutSeconds <= 0 || settings.stallSeconds <= 0 ||
        settings.lowSpeedSeconds <= 0 || settings.deadlineSeconds <= 0 ||
        settings.deadlineBytesPerSecond <= 0)
        throw std::invalid_argument("HTTP time-outs must be positive");
    if (settings.lowSpeedBytesPerSecond < 0)
        throw std::invalid_argument("the HTTP low-speed limit must not be negative");
    std::lock_guard lock(g_mutex);
    Stored() = std::move(settings);
}

}  // namespace plat::http
