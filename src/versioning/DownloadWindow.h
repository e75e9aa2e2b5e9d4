// The download of a list of content files with up to K requests in flight, stored in
// list order as they arrive, without waiting for frames.
//
//  - Each file is streamed into a file beside its target (plat::http::BodyFetch,
//    resumable by its listed digest); memory does not grow with file size.
//  - Once entry i and every entry before it have arrived, `store` checks entry i's
//    digest and puts its file in place: on the window's store thread, the moment the
//    transport hands the arrival over (on the main thread itself when the arrival is
//    handed over there: a scripted transport, a local file). Only after a Stored result
//    does the window go on to entry i + 1, and the requests that this makes room for
//    are sent at once, from that thread.
//  - The main thread takes the outcomes once per frame, in the order they happened
//    (the first frame after them): `stored(i)` for each stored entry in list order (the
//    owner's index and bar), `sending(i)` for requests sent off the main thread,
//    failures (the retry waits run there, in game time), `stopped`, `finished`. No owner
//    callback but `store` ever runs off the main thread.
//  - A failed request, or an arrival the owner refused (wrong digest), is asked for again
//    after its RetryPolicy's wait, each entry with a policy of its own; a final refusal
//    or an exhausted policy stops the whole window (requests in flight are given up, their
//    partial files kept for the next attempt; files stored before it are still told) and
//    `stopped` is told why. So does a file that cannot be stored, on its way in or in
//    `store` (a disk failure: no retry helps).
//  - At most `concurrency` requests are carried at once (a TransferLane; more, up to the
//    settings' ceiling, while that carries more bytes per second); up to
//    `lookahead` more wait behind them, so the next file starts the moment one ends.
//  - With a concurrency of 1 the road is the one-file-at-a-time chain: the next request
//    is sent only after the previous file was stored.
//  - Order::Arrival ("as they arrive"): the entries are independent. Each is stored and
//    told (`stored(i)`) the moment it is verified, in no list order; Add() brings more
//    while the window runs; a final refusal, an exhausted policy or a disk failure ends
//    that entry alone (`stopped(i)`), and the window never finishes on its own (Cancel
//    ends it). Each entry takes the retry policy the window has when it is added.
// The outcome task runs on the host component. Cancel() (and the destructor) returns once
// a store in progress has ended; no callback runs after it, nor once the host is gone
// (which ends the window).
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

struct VersioningContext;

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
        // The transport flushes the whole body's data before handing it over, so `store`
        // makes it durable by its rename alone (plat::http::BodyFileRequest::flushWhenWhole).
        bool durable = false;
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
        // Main thread: a request for entry i is sent (at once when it is sent from the
        // main thread, else when the next frame takes the outcomes).
        std::function<void(size_t i)> sending;
        // Entry i arrived whole and every entry before it is stored: check its digest and
        // put it in place. It touches only files and `entry` (never the owner's state),
        // so it may run on another thread than the main one.
        std::function<StoreResult(const Entry& entry, plat::http::ArrivedBody& body)> store;
        // Main thread, in list order: entry i was stored (the owner's bookkeeping).
        std::function<void(size_t i)> stored;
        // Main thread: the window stopped at entry i.
        std::function<void(size_t i, const StopCause& cause)> stopped;
        // Main thread: every entry is stored.
        std::function<void()> finished;
        // Held by the window's tasks while they run (the owner learns from its release
        // that tasks ended, e.g. with their host).
        std::shared_ptr<void> keepAlive;
    };

    // Process-wide settings of new windows (the hot-update code or a host may tune them).
    static DownloadSettings& DefaultSettings();

    // List: stored strictly in list order, stopped as a whole, finished at the end.
    // Arrival: each entry on its own (see the header comment).
    enum class Order { List, Arrival };

    // With the download settings of `context` (the process's: the overload without it).
    DownloadWindow(VersioningContext& context, plat::engine::Component& host,
                   std::vector<Entry> entries, size_t start, int concurrency, RetryPolicy policy,
                   Callbacks callbacks, Order order = Order::List);
    DownloadWindow(plat::engine::Component& host, std::vector<Entry> entries, size_t start,
                   int concurrency, RetryPolicy policy, Callbacks callbacks,
                   Order order = Order::List);
    ~DownloadWindow();
    DownloadWindow(const DownloadWindow&) = delete;
    DownloadWindow& operator=(const DownloadWindow&) = delete;

    // Sends the first requests (inside the call). When `start` is already the end,
    // `finished` runs at once.
    void Start();
    // Order::Arrival, main thread: one more entry, sent when the window has room (at once
    // inside the call when it has); returns its index. Before Start() too.
    size_t Add(Entry entry);
    // Main thread: the policy of entries added from now on.
    void SetRetryPolicy(RetryPolicy policy);
    // Main thread. Gives up every request in flight and waits for a store in progress;
    // no callback runs afterwards.
    void Cancel();
    // The entry whose `stored` runs next (as far as the main thread has heard).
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
