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

#include "platform/engine/FrameTask.h"
#include "platform/http/CertificateHandler.h"
#include "platform/http/Transfer.h"

namespace plat::http {

class WebRequest;
class Transport;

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
    CertificateHandler* certificateHandler() const { return request_.certificateHandler.get(); }

    // Before sending. The transport then computes the MD5 of the body while it arrives
    // (off the main thread), so a large download needs no digest pass after it ends.
    void EnableBodyDigest();
    bool bodyDigestEnabled() const { return request_.digestBody; }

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
    const std::string& url() const { return request_.url; }
    const std::string& method() const { return request_.method; }
    const std::vector<Header>& requestHeaders() const { return request_.headers; }
    bool isSent() const { return sent_; }
    bool isDone() const;
    // HTTP status; 0 when no response arrived; 200 for a local file that was read.
    long responseCode() const;

    void Dispose();
    bool isDisposed() const { return disposed_; }

private:
    WebRequest(std::string method, std::string url);
    const TransferResponse* Delivered() const;
    void CancelTransfer();
    void ReleaseBody();

    TransferRequest request_;
    std::shared_ptr<Transfer> transfer_;
    std::shared_ptr<Transport> carrier_;  // null for local URLs
    bool sent_ = false;
    bool disposed_ = false;
    // What remains after Dispose (or an abort).
    bool ended_ = false;
    Result endResult_ = Result::InProgress;
    long endCode_ = 0;
    std::string endError_;
};

}  // namespace plat::http
