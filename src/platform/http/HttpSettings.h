// Process-wide settings of the HTTP client. Each request takes a copy when it is sent.
#pragma once
#include <string>

namespace plat::http {

struct HttpSettings {
    // Extra trusted root certificates (PEM file) added to the platform's own, for private
    // CDNs and tests. Empty: the platform's roots only. Validation stays on either way.
    std::string caBundlePath;
    // Connecting (DNS, TCP and TLS handshake) may take at most this long.
    long connectTimeoutSeconds = 15;
    // A transfer that receives no byte for this long ends with a connection error.
    long stallSeconds = 30;
    // A transfer that moves fewer than lowSpeedBytesPerSecond on average over any
    // lowSpeedSeconds ends with a connection error: a server trickling a few bytes a
    // second is as good as gone, but never silent long enough for the stall watch.
    // 0 bytes per second switches this watch off (the stall watch and the deadline stay).
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 30;
    // Overall deadline of one transfer, scaled to what it carries:
    //     deadlineSeconds + max(announced length, bytes moved) / deadlineBytesPerSecond
    // (the length counts once the response announces it; uploads count too).
    long deadlineSeconds = 120;
    long deadlineBytesPerSecond = 2048;
    // A body streamed into a file may fill the file system only down to this many free
    // bytes: an answer that announces more than the room left, or a transfer during which
    // the free space falls below it, ends with a storage error and leaves nothing stored.
    uint64_t storageReserveBytes = 64ull << 20;

    static HttpSettings Current();
    // Refused (std::invalid_argument), so the client never waits forever: a connect,
    // stall, low-speed window, deadline or deadline rate of 0 or less, and a negative
    // low-speed limit.
    static void Set(HttpSettings settings);
};

}  // namespace plat::http
