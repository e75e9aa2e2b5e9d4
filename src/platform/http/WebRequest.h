// The web request object: GET / POST / HEAD over the process-wide transport, plus
// file:// and jar:file://<package>!/<entry> URLs read from local storage.
//
// Contract:
//  - Made and used on the main thread only. SendWebRequest() starts the request inside
//    the call and returns an awaitable; `co_await request->SendWebRequest();` in a frame
//    task resumes in the frame in which the request completed (completions are handed
//    over at the start of a frame, step 2 of Engine::Tick, so never in the frame that
//    sent it). A request completes exactly once; local URLs complete in the next frame.
//  - Results: Success; ConnectionError (no connection, TLS refused, time-out, lost
//    connection, missing local file or package entry); ProtocolError (HTTP status 400 or
//    above, error text the status line such as "HTTP/1.1 404 Not Found", body kept);
//    DataProcessingError (the response could not be stored or decoded).
//  - Time-outs come from HttpSettings (connect 15 s, stall 30 s by default): a request
//    never waits forever.
//  - Dispose() releases the response buffer; on a request still in flight it cancels it
//    and the request ends at once as a ConnectionError "Request aborted". Dropping the
//    last reference cancels the same way.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/Files.h"
#include "platform/engine/FrameTask.h"
#include "platform/http/CertificateHandler.h"
#include "platform/http/Transfer.h"

namespace plat::http {

class WebRequest;
class Transport;
class ArrivedBody;

// What SendWebRequest() returns: await it in a frame task, or ignore it.
class SendOperation {
public:
    explicit SendOperation(std::shared_ptr<WebRequest> request) : request_(std::move(request)) {}
    bool await_ready() const;
    void await_suspend(plat::engine::FrameTask::Handle handle) const;
    WebRequest& await_resume() const { return *request_; }
    WebRequest& request() const { return *request_; }

private:
    std::shared_ptr<WebRequest> request_;
};

class WebRequest : public std::enable_shared_from_this<WebRequest> {
public:
    using Result = plat::http::Result;
    using FormFields = std::vector<std::pair<std::string, std::string>>;

    static std::shared_ptr<WebRequest> Get(std::string url);
    // The body is the form, URL-encoded ("a=1&b=2"); Content-Type
    // "application/x-www-form-urlencoded" unless a header says otherwise.
    static std::shared_ptr<WebRequest> Post(std::string url, const FormFields& form = {});
    static std::shared_ptr<WebRequest> Head(std::string url);
    ~WebRequest();
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;

    // Before sending. Replaces a header of the same name (case-insensitive). Throws
    // std::invalid_argument for a name or value that would break the header block.
    void SetRequestHeader(std::string name, std::string value);
    // Before sending. The request owns the handler (see CertificateHandler.h).
    void SetCertificateHandler(std::unique_ptr<CertificateHandler> handler);

    // Before sending. The transport then computes the MD5 of the body while it arrives
    // (off the main thread), so a large download needs no digest pass after it ends.
    void EnableBodyDigest();

    // Before sending. A successful (2xx) body is not kept in memory: the transport writes
    // it into a temporary file in the directory of `target` as it arrives, in pieces of
    // at most 256 KiB, while the hashing pool digests the same bytes, so memory does not
    // grow with the body. Once done, bodyMd5Hex() is the file's digest and the owner
    // calls CommitBodyFile() (after comparing it) or lets the request go, which removes
    // the file: `target` itself is only ever replaced whole.
    // With a lowercase hex `expectedMd5` and `resume`, a transfer that breaks off keeps
    // its bytes (BodyFile.h names the files) and the next request for the same target
    // and digest asks only for the rest (Range, If-Range); an answer that cannot
    // continue them (200, another validator, 416) starts from the beginning, except a
    // 416 saying the file is exactly as long as the kept bytes: they are the whole body
    // (a success with responseCode() 416 and resumedBytes() the whole length), digested
    // without a byte asked for. A validator with control characters is neither stored nor
    // sent back; a Content-Range that is not exactly the rest of the file is not resumed.
    // Error answers (400 and above) stay in memory as before. Local URLs read into memory
    // and CommitBodyFile() writes them.
    void StreamBodyToFile(std::string target, std::string expectedMd5 = {}, bool resume = true);
    // After StreamBodyToFile, before sending: the body's length as the caller knows it (a
    // list's sizes). A kept partial of exactly this length (or, without it, of the length
    // its meta recorded when its answer began) is the whole body: the request makes no
    // request at all and completes from disk, through the same completion, with the
    // partial's digest: a success with responseCode() 0, resumedBytes() and
    // bodyFileLength() the whole length. The digest decides as always; a body the owner
    // lets go takes its partial with it, so the next request fetches the file again.
    // Kept bytes longer than this are not resumed.
    void SetKnownBodyLength(uint64_t bytes);
    // Before sending, after StreamBodyToFile. A whole body with the expected digest has its
    // data flushed to disk on the transport's own threads before the request completes,
    // so CommitBodyFile(.., Durability::Deferred) right after the answer leaves a durable
    // copy under the target with no flush on the caller's thread (the rename's directory
    // entry is left to the file system: a crash keeps the old copy or the new one). A
    // flush that fails ends the request as a storage failure (storageError()). A body read
    // into memory (a local URL) is then written by CommitBodyFile with its flush.
    void FlushBodyFileBeforeDone();

    // Before sending. A body kept in memory (any answer but a streamed 2xx one, local URLs
    // too) may be at most `bytes` long (0: no cap). A longer one is not read further: the
    // request ends as a DataProcessingError "The answer is larger than N bytes", no body
    // is kept and bodyTooLarge() is true. An answer that announces a longer length ends
    // before its body.
    void SetMaxBodyBytes(uint64_t bytes);
    uint64_t maxBodyBytes() const { return request_.maxBodyBytes; }
    bool bodyTooLarge() const;

    // Before sending. The request is carried in `lane`: it waits there while the lane's
    // limit of transfers runs, and is in progress meanwhile (see TransferLane.h).
    void SetLane(std::shared_ptr<TransferLane> lane);

    // Starts the request (once; a second call or a call after Dispose throws std::logic_error).
    SendOperation SendWebRequest();
    SendOperation Send() { return SendWebRequest(); }

    Result result() const;
    // Empty on success and while in progress.
    const std::string& error() const;
    // The response body; empty until done and after Dispose.
    const std::vector<uint8_t>& bytes() const;
    std::string text() const;
    // MD5 of bytes() as 32 lowercase hex digits. Absent unless EnableBodyDigest() was
    // called, until done, after Dispose, and when the request ended without a whole body
    // (connection or data processing error).
    std::optional<std::string> bodyMd5Hex() const;
    // A header of the answer (case-insensitive name); absent when it did not come.
    std::optional<std::string> GetResponseHeader(const std::string& name) const;
    // Seconds a 429 or 503 answer asks the client to wait (Retry-After as seconds or as
    // an HTTP date); absent for other answers or without a usable header.
    std::optional<double> retryAfterSeconds() const;

    // A streamed body (StreamBodyToFile), once done with success: the file holding it,
    // "" otherwise; its length, and how many of its bytes were kept from an earlier try.
    const std::string& bodyFilePath() const;
    // The reason a streamed body could not be stored on its way in (a disk failure:
    // no room, no permission, a file where a folder must be), "" otherwise.
    const std::string& storageError() const;
    uint64_t bodyFileLength() const;
    uint64_t resumedBytes() const;
    // Puts the whole body in place of the target (one rename in one directory, so a
    // crash leaves the old file or the new one). False with the reason when it fails or
    // there is no successful body. Deferred: no flush (see plat::engine::Durability).
    bool CommitBodyFile(std::string* error = nullptr,
                        plat::engine::Durability durability = plat::engine::Durability::Synced);
    // Hands the successful body (streamed, or read from a local URL) over whole, to be
    // checked and stored on any thread (ArrivedBody.h); the request keeps no file after
    // it. Null when there is no successful body or it was stored or taken already.
    std::unique_ptr<ArrivedBody> TakeBody();

    // Byte progress, from any frame: body bytes there so far (kept bytes of a resumed
    // file included) and the whole body's length (-1 while unknown).
    int64_t downloadedBytes() const;
    int64_t expectedBytes() const;

    const std::string& url() const { return request_.url; }
    const std::string& method() const { return request_.method; }
    bool isDone() const;
    // HTTP status; 0 when no response arrived; 200 for a local file that was read.
    long responseCode() const;

    void Dispose();
    bool isDisposed() const { return disposed_; }

private:
    WebRequest(std::string method, std::string url);
    const TransferResponse* Delivered() const;
    void CancelTransfer();
    void RemoveBodyFile();

    TransferRequest request_;
    std::shared_ptr<Transfer> transfer_;
    std::shared_ptr<Transport> carrier_;  // null for local URLs
    std::shared_ptr<TransferLane> lane_;
    bool sent_ = false;
    bool disposed_ = false;
    bool committed_ = false;
    // What remains after Dispose (or an abort).
    bool ended_ = false;
    Result endResult_ = Result::InProgress;
    long endCode_ = 0;
    std::string endError_;
};

}  // namespace plat::http
