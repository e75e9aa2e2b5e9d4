// Why the launch stopped. The loading screen shows one network-error panel for
// every failure (its texts are the game's); this record keeps the cause beside
// it: what kind of failure and the detail a developer needs (the URL without
// its query, the HTTP status, the path with the system's error, the module).
// Each failure site records its cause once, where it knows it; the desktop
// player prints it next to the panel, and the kept cause sends one analytics
// event naming the kind ("launch_failure", "kind", "<kind>") — never the detail,
// which may hold paths and addresses.
//
// Process-wide, main thread only, like the launch itself.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Game {

enum class FailureKind {
    Network,        // the server could not be reached or the transfer broke off
    HttpStatus,     // the server answered with an error status
    ServerContent,  // an answer or list from the server that cannot be used
    LocalStorage,   // the persistent directory could not be read or written
    Package,        // the content packed into the app is missing or unreadable
    Key,            // a content bundle does not open with the build's key
    HotCode,        // the hot-update code is missing, damaged or does not load
};

// "network", "http-status", "server-content", "local-storage", "package", "key", "hot-code".
std::string_view ToString(FailureKind kind);

struct LaunchFailure {
    FailureKind kind = FailureKind::Network;
    std::string detail;
    // "<kind>: <detail>", the line the player prints.
    std::string Line() const;
};

class LaunchFailures {
public:
    LaunchFailures() = delete;

    // Records a cause. The first since the last Clear() is the one kept and the
    // one reported: a later failure is usually a consequence (bundles that do not
    // open leave the hot-update modules "missing"), so it sends no second event.
    static void Record(FailureKind kind, std::string detail);
    // The kept cause, if any.
    static std::optional<LaunchFailure> Current();
    // Forgets the cause (the retry of the launch does: it starts afresh).
    static void Clear();

    // `url` without its query and fragment: signed queries carry device data
    // and a signature that do not belong in a log or a report.
    static std::string PlainUrl(std::string_view url);

    // Tests and hosts may see every record as it is made (empty: none).
    static void SetObserver(std::function<void(const LaunchFailure&)> observer);

    static inline constexpr const char* kEventName = "launch_failure";
    static inline constexpr const char* kEventParam = "kind";
};

}  // namespace Game
