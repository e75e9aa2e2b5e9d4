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
//  - No retry here; callers decide, told by lastFailure() inside a callback given
//    nullptr what the answer was. Destroying the component ends its downloads (the
//    callbacks are then never called).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/engine/Component.h"
#include "platform/engine/FrameTask.h"

namespace plat::http {
class WebRequest;
}

namespace Game {

class DownloadMgr : public plat::engine::Component {
public:
    // A failed download as the network reported it.
    struct Failure {
        long status = 0;                   // HTTP status of the answer; 0 when none came
        std::optional<double> retryAfter;  // the wait a 429 or 503 asked for
        std::string error;                 // the request's error text
        std::string storage;               // a streamed body's disk failure, "" otherwise
    };
    using Callback = std::function<void(plat::http::WebRequest* finishedOrNull)>;
    static constexpr const char* kTypeName = "DownloadMgr";
    static void RegisterType();

    // Where a body goes instead of memory: a file beside `target`, digested on the way
    // (WebRequest::StreamBodyToFile); the callback commits it or lets it go.
    struct BodyTarget {
        std::string target;
        std::string expectedMd5;  // lowercase hex; lets a broken transfer resume
    };
    void Download(std::string url, Callback downloadFinishedCallback, float delay,
                  std::optional<BodyTarget> bodyFile = std::nullopt);
    // Later downloads compute the body's MD5 while it arrives (content checked by digest).
    void SetBodyDigest(bool enabled) { digestBodies_ = enabled; }
    // Inside a callback that was given nullptr: the failure it stands for (set right
    // before that callback, so it holds with several downloads in flight).
    const Failure& lastFailure() const { return lastFailure_; }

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
    Failure lastFailure_;
    plat::engine::FrameTask DownloadTask(std::string url, Callback callback, float delay,
                                         std::optional<BodyTarget> bodyFile);
};

}  // namespace Game
