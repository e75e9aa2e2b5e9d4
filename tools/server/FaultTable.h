// Faults injected per path, for tests of failure handling.
//
// Kinds:
//   status    answer with `status` (default 503) and a short text body; with `seconds`,
//             a "Retry-After: <seconds>" header too
//   notfound  answer 404
//   corrupt   answer the real file with some bytes changed (same length)
//   stall     wait `seconds` before the answer, or mid-body after `after` bytes; clearing
//             the faults ends every stall at once (a test lets held answers go)
//   throttle  send the body at `rate` bytes per second
//   drop      close the connection after `after` bytes of the body (default: half)
//   norange   answer the whole file (200) whatever byte range is asked for
//   noifrange answer a byte range even when If-Range names another version of the file
//   redirect  answer 302 with "Location: <location>" (any URL, another scheme included)
// `count` is how many matching requests the fault applies to; -1 (the default) means
// every one until cleared. A path ending in "*" matches every path with that beginning.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace refserver {

enum class FaultKind {
    Status,
    NotFound,
    Corrupt,
    Stall,
    Throttle,
    Drop,
    NoRange,
    NoIfRange,
    Redirect
};

struct Fault {
    std::string path;
    FaultKind kind = FaultKind::Status;
    int count = -1;
    int status = 503;
    double seconds = 0;
    size_t rate = 0;
    std::optional<size_t> after;
    std::string location;  // redirect
    // The table's count of clears when the fault was taken: a stall ends at the first
    // clear after that, even one that came before the stall began.
    uint64_t takenAtClear = 0;
};

// "PATH=KIND[,key=value...]" with keys count, status, seconds, rate, after, location.
// Throws std::invalid_argument with a readable reason.
Fault ParseFaultSpec(const std::string& spec);
// The JSON form of the admin route: {"path":..,"kind":..,"count":..,...}.
Fault ParseFaultJson(const std::string& json);
FaultKind ParseFaultKind(const std::string& name);

class FaultTable {
public:
    void Add(Fault fault);
    void Clear();
    // The first fault that matches `path`, used up by one (thread-safe).
    std::optional<Fault> Take(const std::string& path);
    size_t Size() const;
    // Waits `fault.seconds` or until a Clear() after `fault` was taken, whichever comes first.
    void Stall(const Fault& fault);

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::condition_variable cleared_;
    uint64_t clears_ = 0;
};

}  // namespace refserver
