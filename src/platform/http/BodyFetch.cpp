/*
 * Carries one GET from its options to a body that can be taken. Start installs handOver on the
 * transfer, then loads a local URL in place or submits the transfer through the lane or directly
 * to the transport. The completion returns through handOver, which drops the body file or passes
 * control to Completed. The atomic flags record how far this went, and the destructor uses them to
 * choose between cancelling and dropping an untaken body.
 */
#include "platform/http/BodyFetch.h"

#include <ctime>
#include <stdexcept>

#include "platform/http/ArrivedBody.h"
#include "platform/http/LocalUrl.h"
#include "platform/http/TransferLane.h"
#include "platform/http/Transport.h"

namespace plat::http {
namespace {

TransferRequest RequestFor(const BodyFetch::Options& o) {
    TransferRequest r;
    r.method = "GET";
    r.url = o.url;
    r.settings = o.settings;
    r.digestBody = true;
    r.bodyFile = o.file;
    r.maxBodyBytes = o.maxBodyBytes;
    return r;
}

}  // namespace

std::shared_ptr<BodyFetch> BodyFetch::Make(Options options) {
    return std::shared_ptr<BodyFetch>(new BodyFetch(std::move(options)));
}

BodyFetch::BodyFetch(Options options)
    : options_(std::move(options)),
      transfer_(std::make_shared<Transfer>(RequestFor(options_))),
      transport_(options_.transport ? options_.transport : CurrentTransport()) {
    if (options_.file.target.empty()) throw std::invalid_argument("BodyFetch needs a target path");
}

BodyFetch::~BodyFetch() {
    if (!started_.load()) return;
    if (!completed_.load())
        Cancel();
    else if (!taken_.load())
        transfer_->response.DropBodyFile();
}

void BodyFetch::Start(std::function<void()> done) {
    if (started_.exchange(true)) throw std::logic_error("BodyFetch started twice");
    // Weak, because this object owns the transfer and the transfer stores the callback: a shared
    // pointer would form a cycle and keep the fetch alive. The transfer is captured raw for the
    // same reason.
    std::weak_ptr<BodyFetch> weak = weak_from_this();
    Transfer* raw = transfer_.get();
    transfer_->handOver = [weak, raw, done = std::move(done)] {
        auto self = weak.lock();
        if (!self || raw->cancelled.load()) {
            raw->response.DropBodyFile();  // nobody wants this body any more
            return;
        }
        self->Completed(done);
    };
    if (IsLocalUrl(options_.url)) {
        LoadLocalTransfer(*transfer_);
        transfer_->Complete();
        return;
    }
    if (options_.lane) {
        transfer_->lane = options_.lane;
        options_.lane->Submit(transport_, transfer_);
    } else {
        transport_->Start(transfer_);
    }
}

void BodyFetch::Completed(const std::function<void()>& done) {
    // Set before the callback, since TakeBody returns null until then and done may call it.
    completed_.store(true);
    if (done) done();
}

void BodyFetch::Cancel() {
    // Before Start this changes nothing, not even the cancelled flag; afterwards the exchange lets
    // one caller through.
    if (!started_.load() || transfer_->cancelled.exchange(true)) return;
    if (completed_.load()) return;
    if (transfer_->lane)
        transfer_->lane->Cancel(transport_, transfer_);
    else
        transport_->Cancel(transfer_);
}

std::optional<double> BodyFetch::retryAfterSeconds() const {
    const TransferResponse& r = transfer_->response;
    if (r.responseCode != 429 && r.responseCode != 503) return std::nullopt;
    std::string value = HeaderValue(r.headers, "Retry-After");
    if (value.empty()) return std::nullopt;
    // Retry-After may hold a date instead of seconds, hence the current time.
    return ParseRetryAfter(value, std::time(nullptr));
}

std::unique_ptr<ArrivedBody> BodyFetch::TakeBody() {
    // Testing completed_ first keeps a call made too early from using up the single take.
    if (!completed_.load() || taken_.exchange(true)) return nullptr;
    return ArrivedBody::Take(transfer_->response, options_.file.target);
}

uint64_t BodyFetch::resumedBytes() const {
    return completed_.load() ? transfer_->response.resumedFrom : 0;
}

}  // namespace plat::http
