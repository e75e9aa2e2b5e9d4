// One request in flight, shared by the WebRequest that made it and the transport that
// carries it, and the hand-over of finished transfers to the main thread.
//
// Contract for transports: after Start(transfer) the transport fills `response` and
// calls Complete() exactly once, from any thread, unless the transfer was cancelled
// (then it may drop it without completing). After Complete() it never touches the
// transfer again. The completion reaches the main thread in the next frame: the
// engine's frame-start pump (step 2 of Tick) marks it delivered, and a frame task
// awaiting the request resumes in that same frame.
#pragma once
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/Crypto.h"
#include "platform/http/BodyFile.h"
#include "platform/http/CertificateHandler.h"
#include "platform/http/HttpSettings.h"

namespace plat::http {

enum class Result { InProgress, Success, ConnectionError, ProtocolError, DataProcessingError };
const char* ToString(Result result);
// The standard reason phrase of an HTTP status ("Not Found"), "" when unknown.
const char* ReasonPhrase(long status);
// "HTTP/1.1 404 Not Found": the error text of a protocol error without a status line.
std::string StatusLineFor(long status);
// The error text of an answer longer than a request's cap.
std::string TooLargeError(uint64_t maxBodyBytes);

using Header = std::pair<std::string, std::string>;

// The wait a Retry-After value asks for, in seconds from `now`: delta seconds ("120") or
// an HTTP date ("Wed, 21 Oct 2026 07:28:00 GMT"; a date in the past is 0). Absent when
// the value is neither.
std::optional<double> ParseRetryAfter(const std::string& value, std::time_t now);

struct TransferRequest {
    std::string method = "GET";  // "GET", "POST" or "HEAD"
    std::string url;
    std::vector<Header> headers;
    std::string body;                                        // POST body, already encoded
    std::shared_ptr<CertificateHandler> certificateHandler;  // may be null
    HttpSettings settings;                                   // taken when sent
    // The transport digests the body as it arrives (see WebRequest::EnableBodyDigest).
    bool digestBody = false;
    // A 2xx body goes into a file instead of `body` (see WebRequest::StreamBodyToFile);
    // its digest is always computed.
    std::optional<BodyFileRequest> bodyFile;
    // A body kept in memory (every body but a streamed 2xx one) may be at most this long;
    // 0: no cap (see WebRequest::SetMaxBodyBytes).
    uint64_t maxBodyBytes = 0;
};

struct TransferResponse {
    Result result = Result::InProgress;
    long responseCode = 0;
    std::string error;  // empty on success
    std::vector<uint8_t> body;
    // MD5 of `body` (or of the body file), when the request asked for it and the
    // response ended with a whole body (success or protocol error).
    std::optional<plat::engine::Md5Digest> bodyMd5;
    // The headers of the final answer, in arrival order.
    std::vector<Header> headers;
    // A streamed body: the file holding all of it (on success), its length and how many
    // of its bytes were kept from an earlier attempt. The owner stores or removes it.
    std::string bodyPath;
    std::shared_ptr<BodyFileLock> bodyLock;  // held while `bodyPath` is a partial file's name
    uint64_t bodyLength = 0;
    uint64_t resumedFrom = 0;
    // The body file could not be made, written or read back (a disk failure, not the
    // network's): the reason, also in `error`.
    std::string storageError;
    // The answer was longer than the request's maxBodyBytes (a DataProcessingError; no
    // body is kept).
    bool bodyTooLarge = false;

    // Removes the streamed body's file (when there is one) and lets its lock go.
    void DropBodyFile();
};

class TransferLane;

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    explicit Transfer(TransferRequest request) : request(std::move(request)) {}
    // A body buffer goes back for reuse once the last holder lets the transfer go: the
    // transport's thread may still hold it for a moment after the owner has done.
    ~Transfer();

    const TransferRequest request;
    // Written by the transport before Complete(); read on the main thread after delivery.
    TransferResponse response;

    // Thread-safe. Queues the transfer for delivery at the next frame, or hands it over
    // at once through `handOver`.
    void Complete();
    // Set before the transfer starts: Complete() calls it on the completing thread
    // instead of queuing the transfer for the main thread (a BodyFetch).
    std::function<void()> handOver;
    // Set on the main thread when the owner gives the request up.
    std::atomic<bool> cancelled{false};
    // Byte progress, written by the transport as bytes arrive, read from any thread:
    // body bytes there so far (kept bytes of a resumed file included) and the whole
    // body's length, -1 while unknown.
    std::atomic<int64_t> bytesDone{0};
    std::atomic<int64_t> bytesExpected{-1};
    // Main thread only: true once the completion has been delivered.
    bool delivered() const { return delivered_; }
    // The lane the request was sent in (null: none); set before it is started.
    std::shared_ptr<TransferLane> lane;

private:
    friend void DeliverCompletions();
    friend class TransferLane;
    bool delivered_ = false;
    // True while the transfer holds one of its lane's places.
    std::atomic<bool> carriedInLane_{false};
};

// Transports, once a streamed body is whole and digested, before Complete(): when the
// request asked for it (BodyFileRequest::flushWhenWhole) and the digest is the expected
// one, the body file's data is flushed to disk here, on the transport's thread; a flush
// that fails makes the response a storage failure (the owner cannot store the body).
void FlushWholeBodyIfAsked(Transfer& transfer);
// The same off the calling thread: when the request asked for the flush, the transfer's
// place in its lane is given up at once (the network's part is over), the body is
// flushed on the shared body flusher's threads (a backlog written out together) and the
// transfer is completed from there (or its body dropped when it was cancelled
// meanwhile); true then. False when there is nothing to flush: complete it as always.
bool FlushWholeBodyThenComplete(const std::shared_ptr<Transfer>& transfer);

// Delivers every transfer completed before this call (a transfer completed while it runs
// waits for the next call). The engine runs it in step 2 of each Tick once a request has
// been sent; a process without an engine calls it itself. Main thread.
void DeliverCompletions();
// Makes sure the current engine (if any) delivers completions at each frame start.
void EnsureFrameDelivery();

}  // namespace plat::http
