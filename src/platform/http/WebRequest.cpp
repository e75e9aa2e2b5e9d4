/*
 * Takes one request from its setup through sending to reading its answer. The setters fill
 * request_ until SendWebRequest turns it into a Transfer, which is loaded locally, submitted to a
 * lane or started on the transport. Readers of the response go through Delivered(), so they give
 * empty or zero values until the transfer is handed over. Once Dispose has dropped a transfer, the
 * end fields answer for result, error and status. committed_ records that the body has left this
 * object, which then no longer removes its file.
 */
#include "platform/http/WebRequest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/engine/Crypto.h"
#include "platform/http/ArrivedBody.h"
#include "platform/http/LocalUrl.h"
#include "platform/http/TransferLane.h"
#include "platform/http/Transport.h"
#include "platform/http/UrlEscape.h"

namespace plat::http {
namespace {

// Accessors return references, so their empty answers need objects that outlive the call.
const std::vector<uint8_t> kNoBytes;
const std::string kNoText;

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool BreaksHeader(const std::string& s) {
    // The explicit length 3 keeps the NUL in the set; built from the bare literal, the string
    // would stop before it.
    return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

}  // namespace

bool SendOperation::await_ready() const {
    return request_->isDone();
}

void SendOperation::await_suspend(plat::engine::FrameTask::Handle handle) const {
    // The predicate holds the request weakly so that it does not prolong its life. An expired
    // request counts as ready, so the task is not left waiting for it.
    std::weak_ptr<WebRequest> weak = request_;
    handle.promise().ready = [weak] {
        auto r = weak.lock();
        return !r || r->isDone();
    };
}

WebRequest::WebRequest(std::string method, std::string url) {
    request_.method = std::move(method);
    request_.url = std::move(url);
}

std::shared_ptr<WebRequest> WebRequest::Get(std::string url) {
    return std::shared_ptr<WebRequest>(new WebRequest("GET", std::move(url)));
}

std::shared_ptr<WebRequest> WebRequest::Head(std::string url) {
    return std::shared_ptr<WebRequest>(new WebRequest("HEAD", std::move(url)));
}

// Keys and values are escaped before they are joined, so separators inside them cannot split a
// field: {"a", "1 2"} and {"b", "x&y"} give "a=1%202&b=x%26y".
std::shared_ptr<WebRequest> WebRequest::Post(std::string url, const FormFields& form) {
    auto r = std::shared_ptr<WebRequest>(new WebRequest("POST", std::move(url)));
    std::string body;
    for (const auto& [k, v] : form) {
        if (!body.empty()) body.push_back('&');
        body += EscapeDataString(k) + "=" + EscapeDataString(v);
    }
    r->request_.body = std::move(body);
    r->request_.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return r;
}

WebRequest::~WebRequest() {
    if (!transfer_) return;
    // A transfer still in flight is cancelled; a delivered one has only its uncommitted file to
    // clean up.
    if (!transfer_->delivered())
        CancelTransfer();
    else
        RemoveBodyFile();
}

void WebRequest::RemoveBodyFile() {
    // A body its owner did not store (failed its check, or simply let go) is not kept.
    if (!transfer_ || committed_) return;
    transfer_->response.DropBodyFile();
}

void WebRequest::CancelTransfer() {
    // The flag is set first because the lane tests it when picking the next waiting request. A
    // laned transfer must be cancelled through its lane, which either unqueues it or frees its
    // place. A local transfer has no carrier, so the flag is all it gets.
    transfer_->cancelled.store(true);
    if (carrier_ && transfer_->lane)
        transfer_->lane->Cancel(carrier_, transfer_);
    else if (carrier_)
        carrier_->Cancel(transfer_);
}

void WebRequest::SetRequestHeader(std::string name, std::string value) {
    if (sent_) throw std::logic_error("SetRequestHeader after the request was sent");
    if (name.empty() || BreaksHeader(name) || name.find(':') != std::string::npos ||
        name.find(' ') != std::string::npos)
        throw std::invalid_argument("bad header name \"" + name + "\"");
    if (BreaksHeader(value)) throw std::invalid_argument("header value of " + name + " has CR/LF");
    // The replacement keeps the old header's position and takes the new spelling of the name. This
    // is also how a caller overrides the Content-Type that Post added.
    for (auto& h : request_.headers) {
        if (SameName(h.first, name)) {
            h = {std::move(name), std::move(value)};
            return;
        }
    }
    request_.headers.emplace_back(std::move(name), std::move(value));
}

void WebRequest::StreamBodyToFile(std::string target, std::string expectedMd5, bool resume) {
    if (sent_) throw std::logic_error("StreamBodyToFile after the request was sent");
    if (target.empty()) throw std::invalid_argument("StreamBodyToFile needs a target path");
    // This builds a new BodyFileRequest, so a known length or flush flag from before a second call
    // is lost. Those two setters therefore insist on coming after this one.
    request_.bodyFile = BodyFileRequest{std::move(target), std::move(expectedMd5), resume};
    // A streamed body is digested even without EnableBodyDigest().
    request_.digestBody = true;
}

void WebRequest::SetKnownBodyLength(uint64_t bytes) {
    if (sent_) throw std::logic_error("SetKnownBodyLength after the request was sent");
    if (!request_.bodyFile) throw std::logic_error("SetKnownBodyLength before StreamBodyToFile");
    // Capped before the cast, since a value above INT64_MAX would not fit and could turn negative,
    // which is no length.
    request_.bodyFile->knownLength = static_cast<int64_t>(std::min<uint64_t>(bytes, INT64_MAX));
}

void WebRequest::FlushBodyFileBeforeDone() {
    if (sent_) throw std::logic_error("FlushBodyFileBeforeDone after the request was sent");
    if (!request_.bodyFile) throw std::logic_error("FlushBodyFileBeforeDone without StreamBodyToFile");
    request_.bodyFile->flushWhenWhole = true;
}

std::optional<std::string> WebRequest::GetResponseHeader(const std::string& name) const {
    const TransferResponse* r = Delivered();
    if (!r) return std::nullopt;
    for (const auto& [n, v] : r->headers)
        if (SameName(n, name)) return v;
    return std::nullopt;
}

std::optional<double> WebRequest::retryAfterSeconds() const {
    // After Dispose the status is still known but the headers are gone, so the answer is then
    // absent even for a 429.
    long status = responseCode();
    if (status != 429 && status != 503) return std::nullopt;
    auto value = GetResponseHeader("Retry-After");
    if (!value) return std::nullopt;
    return ParseRetryAfter(*value, std::time(nullptr));
}

const std::string& WebRequest::bodyFilePath() const {
    const TransferResponse* r = Delivered();
    // The reference points into the response and ends with it, so copy the path before calling
    // Dispose.
    return r && r->result == Result::Success ? r->bodyPath : kNoText;
}

const std::string& WebRequest::storageError() const {
    const TransferResponse* r = Delivered();
    return r ? r->storageError : kNoText;
}

uint64_t WebRequest::bodyFileLength() const {
    const TransferResponse* r = Delivered();
    return r && !r->bodyPath.empty() ? r->bodyLength : 0;
}

uint64_t WebRequest::resumedBytes() const {
    const TransferResponse* r = Delivered();
    return r ? r->resumedFrom : 0;
}

bool WebRequest::CommitBodyFile(std::string* error, plat::engine::Durability durability) {
    auto fail = [&](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (!request_.bodyFile) return fail("the request does not stream its body to a file");
    if (committed_) return fail("the body was stored already");
    // A body read into memory (a local URL) was not flushed by the transport: its write is.
    const TransferResponse* r = Delivered();
    // This looks at the response before TakeBody gets to hand its body over. The stronger
    // durability overrides a Deferred passed by the caller.
    if (request_.bodyFile->flushWhenWhole && r && r->bodyPath.empty())
        durability = plat::engine::Durability::Synced;
    // TakeBody marks the request committed before the write is tried, so after a failed Commit a
    // second call reports the body as stored already.
    std::unique_ptr<ArrivedBody> body = TakeBody();
    if (!body) return fail("no successful body to store");
    return body->Commit(error, durability);
}

std::unique_ptr<ArrivedBody> WebRequest::TakeBody() {
    // Without StreamBodyToFile there is no target to give the body, so a plain in-memory answer
    // yields null here.
    if (!request_.bodyFile || committed_ || !Delivered()) return nullptr;
    auto body = ArrivedBody::Take(transfer_->response, request_.bodyFile->target);
    if (body) committed_ = true;  // the file is the body's now, stored or not
    return body;
}

int64_t WebRequest::downloadedBytes() const {
    // Read straight from the transfer's atomic, not through Delivered(), so that progress shows
    // while the body arrives. Before sending and after Dispose it is 0.
    return transfer_ ? transfer_->bytesDone.load() : 0;
}

int64_t WebRequest::expectedBytes() const {
    return transfer_ ? transfer_->bytesExpected.load() : -1;
}

void WebRequest::EnableBodyDigest() {
    if (sent_) throw std::logic_error("EnableBodyDigest after the request was sent");
    request_.digestBody = true;
}

void WebRequest::SetMaxBodyBytes(uint64_t bytes) {
    if (sent_) throw std::logic_error("SetMaxBodyBytes after the request was sent");
    request_.maxBodyBytes = bytes;
}

bool WebRequest::bodyTooLarge() const {
    const TransferResponse* r = Delivered();
    return r && r->bodyTooLarge;
}

void WebRequest::SetCertificateHandler(std::unique_ptr<CertificateHandler> handler) {
    if (sent_) throw std::logic_error("SetCertificateHandler after the request was sent");
    request_.certificateHandler = std::move(handler);
}

void WebRequest::SetLane(std::shared_ptr<TransferLane> lane) {
    if (sent_) throw std::logic_error("SetLane after the request was sent");
    lane_ = std::move(lane);
}

SendOperation WebRequest::SendWebRequest() {
    if (disposed_) throw std::logic_error("SendWebRequest on a disposed request");
    if (sent_) throw std::logic_error("SendWebRequest called twice");
    // From here on the setters throw, so the request cannot change under a running transfer.
    sent_ = true;
    // Settings are read at send time, not when the request was made.
    request_.settings = HttpSettings::Current();
    transfer_ = std::make_shared<Transfer>(request_);
    EnsureFrameDelivery();
    if (IsLocalUrl(request_.url)) {
        LoadLocalTransfer(*transfer_);
        // Completing here does not make the request done yet: isDone() waits for the delivery.
        transfer_->Complete();
    } else {
        // The carrier is remembered so that a later cancel reaches the transport that took this
        // transfer, even if another has been installed since.
        carrier_ = CurrentTransport();
        if (lane_) {
            // Set before Submit, because the transfer may start, and even end on another thread,
            // before Submit returns.
            transfer_->lane = lane_;
            lane_->Submit(carrier_, transfer_);
        } else {
            carrier_->Start(transfer_);
        }
    }
    return SendOperation(shared_from_this());
}

// The gate in front of the response: off-thread work may still be filling it until delivery. The
// pointer is valid only while transfer_ is held, so it must not be kept across Dispose.
const TransferResponse* WebRequest::Delivered() const {
    if (transfer_ && transfer_->delivered()) return &transfer_->response;
    return nullptr;
}

bool WebRequest::isDone() const {
    // ended_ covers a request disposed in flight, which is done without any delivery.
    return ended_ || Delivered() != nullptr;
}

WebRequest::Result WebRequest::result() const {
    // The end fields come first, since transfer_ is already gone once ended_ is set.
    if (ended_) return endResult_;
    if (auto* r = Delivered()) return r->result;
    return Result::InProgress;
}

const std::string& WebRequest::error() const {
    if (ended_) return endError_;
    if (auto* r = Delivered()) return r->error;
    return kNoText;
}

const std::vector<uint8_t>& WebRequest::bytes() const {
    if (auto* r = Delivered()) return r->body;
    return kNoBytes;
}

std::string WebRequest::text() const {
    // The bytes are copied as they came, with no character set conversion.
    const auto& b = bytes();
    return std::string(b.begin(), b.end());
}

std::optional<std::string> WebRequest::bodyMd5Hex() const {
    const TransferResponse* r = Delivered();
    if (!r || !r->bodyMd5) return std::nullopt;
    return plat::engine::ToLowerHex(*r->bodyMd5);
}

long WebRequest::responseCode() const {
    if (ended_) return endCode_;
    if (auto* r = Delivered()) return r->responseCode;
    return 0;
}

// Before sending, this only bars a later send and result() stays InProgress. Afterwards, the
// outcome is copied out before the transfer is dropped: a delivered 404 keeps its status and error
// text but loses body and headers, while one in flight ends with status 0.
void WebRequest::Dispose() {
    if (disposed_) return;
    disposed_ = true;
    if (!transfer_) return;
    if (auto* r = Delivered()) {
        endResult_ = r->result;
        endCode_ = r->responseCode;
        endError_ = r->error;
        // Must run before the reset below, because it finds the file through transfer_.
        RemoveBodyFile();
    } else {
        CancelTransfer();
        endResult_ = Result::ConnectionError;
        endError_ = "Request aborted";
    }
    ended_ = true;
    transfer_.reset();
    carrier_.reset();
}

}  // namespace plat::http
