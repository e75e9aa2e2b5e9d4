// The download of a list of content files with up to K requests in flight, handed to
// its owner strictly in list order.
//
//  - Each file is streamed into a file beside its target (WebRequest::StreamBodyToFile,
//    resumable by its listed digest); memory does not grow with file size.
//  - Once entry i and every entry before it have arrived, `store` checks entry i's
//    digest and puts its file in place (a step on files alone); then `stored(i)` runs
//    on the main thread for the owner's bookkeeping (its index, its bar). Only after a
//    Stored result does the window go on to entry i + 1.
//  - A failed request, or an arrival the owner refused (wrong digest), is asked for again
//    after its RetryPolicy's wait, each entry with a policy of its own; a final refusal
//    or an exhausted policy stops the whole window (requests in flight are given up, their
//    partial files kept for the next attempt) and `stopped` is told why. So does a file
//    that cannot be stored on its way in (a disk failure: no retry helps).
//  - At most `concurrency` requests are carried at once (a TransferLane; more, up to the
//    settings' ceiling, while that carries more bytes per second); up to
//    `lookahead` more wait behind them, so the next file starts the moment one ends,
//    without waiting for a frame.
//  - With a concurrency of 1 the road is the one-file-at-a-time chain: the next request
//    is sent only after the previous file was stored.
// Frame tasks run on the host component; the window's callbacks are never called after
// it is cancelled or destroyed, or once the host is gone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "versioning/RetryPolicy.h"

namespace plat::engine {
class Component;
}
namespace plat::http {
class ArrivedBody;
}

namespace Game {

struct DownloadSettings {
    // Requests in flight at once for the update download (1: one file after another).
    int concurrency = 8;
    // With a concurrency above 1: files asked for beyond those in flight, which wait for
    // a place in flight (the next starts the moment one ends, between frames) or, once
    // arrived, for their turn to be stored. It bounds the files stored in one frame.
    int lookahead = 56;
    // With a concurrency above 1: the requests in flight grow from `concurrency` up to
    // this while the throughput grows (plat::http::TransferLane), so a link with a long
    // round trip is kept full of small files.
    int concurrencyCeiling = 48;
};

class DownloadWindow {
public:
    struct Entry {
        std::string name;  // for log lines (the list's path)
        std::string url;
        std::string target;  // where the file is stored
        std::string md5;     // the listed digest (names the resumable partial file)
        // The listed size (the list's sizes), -1: unknown. A partial file of this length
        // left by an earlier run is the whole file: digested and committed, not asked for.
        int64_t size = -1;
    };
    // What storing one arrival came to: Stored (in place), Refused (not the listed
    // digest; nothing stored), Stop (it could not be stored: `reason` says why).
    enum class Commit { Stored, Refused, Stop };
    struct StoreResult {
        Commit commit = Commit::Stop;
        std::string reason;
    };
    // Why the window stopped at an entry: one value for the owner to log and record.
    struct StopCause {
        long status = 0;       // the HTTP status of the last answer (0: none)
        bool digest = false;   // the last arrival failed its digest
        bool storage = false;  // it could not be stored (the disk)
        std::string reason;    // the last failure's text
        std::string line;      // the error line for the log
    };
    struct Callbacks {
        // A request for entry i is about to be sent.
        std::function<void(size_t i)> sending;
        // Entry i arrived whole and every entry before it is stored: check its digest and
        // put it in place. It touches only files and `entry` (never the owner's state),
        // so it may run on another thread than the main one.
        std::function<StoreResult(const Entry& entry, plat::http::ArrivedBody& body)> store;
        // Main thread, in list order: entry i was stored (the owner's bookkeeping).
        std::function<void(size_t i)> stored;
        // Main thread: the window stopped at entry i.
        std::function<void(size_t i, const StopCause& cause)> stopped;
        // Every entry is stored.
        std::function<void()> finished;
        // Held by every request task while it runs (the owner learns from its release
        // that tasks ended, e.g. with their host).
        std::shared_ptr<void> keepAlive;
    };

    // Process-wide settings of new windows (the hot-update code or a host may tune them).
    static DownloadSettings& DefaultSettings();

    DownloadWindow(plat::engine::Component& host, std::vector<Entry> entries, size_t start,
                   int concurrency, RetryPolicy policy, Callbacks callbacks);
    ~DownloadWindow();
    DownloadWindow(const DownloadWindow&) = delete;
    DownloadWindow& operator=(const DownloadWindow&) = delete;

    // Sends the first requests (inside the call). When `start` is already the end,
    // `finished` runs at once.
    void Start();
    // Gives up every request in flight; no callback runs afterwards.
    void Cancel();
    // The entry the owner commits next.
    size_t next() const;
    // Body bytes of stored entries and of those in flight (done), and the same plus what
    // the answers in flight announced (known), for a progress line.
    struct Bytes {
        int64_t done = 0;
        int64_t known = 0;
        int64_t kept = 0;  // of `done`: bytes resumed from partial files of earlier attempts
    };
    Bytes bytes() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace Game
