// The download runner: a host component for frame tasks, with one operation that
// downloads one URL into memory (or, given a BodyTarget, into a file beside the
// target) and calls back.
//
// Download(url, callback, delay):
//  - delay > 0 waits that many seconds of game time first; 0 or less sends the request
//    inside the call (no frame is waited).
//  - GET with the platform's defaults (response in memory, standard TLS validation);
//    with SetBodyDigest(true) the body's MD5 is computed as it arrives
//    (WebRequest::bodyMd5Hex()).
//  - Success (empty error text and done): the callback gets the finished request.
//    Failure (connection error, HTTP status 400 or more, refused certificate): one
//    information line "Download failed " + error text through Debug, then the callback
//    gets nullptr.
//  - Callback on the main thread, in the frame in which the request completed, at most
//    once. The request (and its response buffer) is released right after the callback
//    returns: take the bytes inside the callback. An empty callback is skipped.
//  - No retry here; callers decide. Fetch() is the same download whose callback is also
//    handed how it ended (an Outcome: the kind of failure, the status, the wait asked
//    for, the error text), each callback its own, however many downloads are in flight.
//    Destroying the component ends its downloads (the callbacks are then never called).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/Component.h"
#include "platform/engine/FrameTask.h"
#include "versioning/LaunchFailure.h"
#include "versioning/RetryPolicy.h"

namespace plat::http {
class WebRequest;
}

namespace Game {

class DownloadMgr : public plat::engine::Component {
public:
    // How one download ended.
    struct Outcome {
        // Absent: success. Network (no answer, or it broke off), HttpStatus (400 and
        // above), ServerContent (an answer that cannot be used, e.g. longer than allowed),
        // LocalStorage (a streamed body the disk refused: asking again meets the same disk).
        std::optional<FailureKind> failure;
        long status = 0;                   // HTTP status of the answer; 0 when none came
        std::optional<double> retryAfter;  // the wait a 429 or 503 asked for
        std::string reason;                // the request's error text; "" on success
        bool ok() const { return !failure; }
        // What a RetryPolicy weighs.
        AttemptFailure attempt() const { return {status, retryAfter}; }
    };
    using Callback = std::function<void(plat::http::WebRequest* finishedOrNull)>;
    using OutcomeCallback =
        std::function<void(plat::http::WebRequest* finishedOrNull, const Outcome& outcome)>;
    static constexpr const char* kTypeName = "DownloadMgr";
    static void RegisterType();

    // Where a body goes instead of memory: a file beside `target`, digested on the way
    // (WebRequest::StreamBodyToFile); the callback commits it or lets it go.
    struct BodyTarget {
        std::string target;
        std::string expectedMd5;  // lowercase hex; lets a broken transfer resume
        // The body's data is on disk before the callback, flushed on the transport's
        // threads (WebRequest::FlushBodyFileBeforeDone).
        bool durable = false;
    };
    void Download(std::string url, Callback downloadFinishedCallback, float delay,
                  std::optional<BodyTarget> bodyFile = std::nullopt);
    // Download() whose callback is also told how it ended.
    void Fetch(std::string url, OutcomeCallback done, float delay,
               std::optional<BodyTarget> bodyFile = std::nullopt);
    // Later downloads compute the body's MD5 while it arrives (content checked by digest).
    void SetBodyDigest(bool enabled) { digestBodies_ = enabled; }

    // Body bytes of this runner's downloads so far, for a progress line: `done` = the
    // bodies of finished downloads and what has arrived of those in flight; `known` =
    // the same plus what the answers in flight announced and has not arrived yet.
    struct Bytes {
        int64_t done = 0;
        int64_t known = 0;
    };
    Bytes bytes() const;

private:
    std::vector<std::weak_ptr<plat::http::WebRequest>> inFlight_;
    int64_t finishedBytes_ = 0;
    bool digestBodies_ = false;
    plat::engine::FrameTask DownloadTask(std::string url, OutcomeCallback callback, float delay,
                                         std::optional<BodyTarget> bodyFile);
};

}  // namespace Game
