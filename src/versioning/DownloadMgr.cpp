/*
 * Runs each download as a coroutine of the component. Download adapts its callback to Fetch's
 * form, and Fetch starts DownloadTask, which sends the request, updates the byte totals and
 * reports the outcome. The task owns the request; inFlight_ holds weak pointers, so bytes() can
 * read running transfers without prolonging them.
 */
#include "versioning/DownloadMgr.h"

#include <algorithm>
#include <memory>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/ComponentRegistry.h"
#include "platform/http/WebRequest.h"

namespace Game {
namespace {

// Releases the request when the task ends, whether the callback returned or threw.
struct ReleaseAtEnd {
    // A reference to the task's own pointer, so reset() clears that one; the pointer must be
    // declared before this guard to outlive it.
    std::shared_ptr<plat::http::WebRequest>& request;
    ~ReleaseAtEnd() {
        if (request) request->Dispose();
        request.reset();
    }
};

// What the callback is told of a finished request.
DownloadMgr::Outcome OutcomeOf(const plat::http::WebRequest& request) {
    DownloadMgr::Outcome o;
    o.status = request.responseCode();
    o.retryAfter = request.retryAfterSeconds();
    o.reason = request.error();
    if (request.error().empty() && request.isDone()) return o;
    // The order decides: a 200 answer whose body could not be written counts as LocalStorage,
    // because storage is asked before the status.
    if (!request.storageError().empty())
        o.failure = FailureKind::LocalStorage;
    else if (request.result() == plat::http::Result::ProtocolError || o.status >= 400)
        o.failure = FailureKind::HttpStatus;
    else if (request.result() == plat::http::Result::DataProcessingError)
        o.failure = FailureKind::ServerContent;
    else
        o.failure = FailureKind::Network;
    return o;
}

}  // namespace

void DownloadMgr::RegisterType() {
    plat::engine::ComponentRegistry::Register<DownloadMgr>(kTypeName);
}

DownloadMgr::Bytes DownloadMgr::bytes() const {
    Bytes b{finishedBytes_, finishedBytes_};
    for (const auto& w : inFlight_) {
        auto r = w.lock();
        if (!r) continue;
        int64_t done = r->downloadedBytes();
        b.done += done;
        // The larger value keeps known from falling below done when the expected length is
        // smaller. With 100 bytes finished and 30 of 50 arrived, done is 130 and known 150.
        b.known += std::max(done, r->expectedBytes());
    }
    return b;
}

void DownloadMgr::Download(std::string url, Callback downloadFinishedCallback, float delay,
                           std::optional<BodyTarget> bodyFile) {
    OutcomeCallback done;
    // An empty callback stays empty here; wrapped, it would pass the task's check and throw when
    // called.
    if (downloadFinishedCallback)
        done = [cb = std::move(downloadFinishedCallback)](plat::http::WebRequest* r,
                                                          const Outcome&) { cb(r); };
    Fetch(std::move(url), std::move(done), delay, std::move(bodyFile));
}

void DownloadMgr::Fetch(std::string url, OutcomeCallback done, float delay,
                        std::optional<BodyTarget> bodyFile) {
    StartCoroutine(DownloadTask(std::move(url), std::move(done), delay, std::move(bodyFile)));
}

// The parameters are taken by value because the coroutine outlives the call that started it;
// references could dangle after the first wait.
plat::engine::FrameTask DownloadMgr::DownloadTask(std::string url, OutcomeCallback callback,
                                                  float delay,
                                                  std::optional<BodyTarget> bodyFile) {
    if (delay > 0) co_await plat::engine::WaitForSeconds{delay};
    auto request = plat::http::WebRequest::Get(std::move(url));
    // Owners that check content by digest have it computed while the bytes arrive,
    // off the main thread; other downloads do not pay for it.
    if (digestBodies_) request->EnableBodyDigest();
    if (bodyFile) {
        request->StreamBodyToFile(std::move(bodyFile->target), std::move(bodyFile->expectedMd5));
        if (bodyFile->durable) request->FlushBodyFileBeforeDone();
        // The file takes the body; an error answer, read into memory, is kept short.
        request->SetMaxBodyBytes(GameDefine::MaxAnswerBytes());
    }
    ReleaseAtEnd release{request};
    inFlight_.push_back(request);
    co_await request->SendWebRequest();
    // The request leaves the list before its bytes join finishedBytes_, with no wait between, so
    // bytes() never counts it twice. Expired entries go too.
    std::erase_if(inFlight_, [&](const auto& w) {
        auto r = w.lock();
        return !r || r == request;
    });
    // A failed transfer adds nothing, so done can drop when one ends.
    if (request->result() == plat::http::Result::Success) finishedBytes_ += request->downloadedBytes();
    const Outcome outcome = OutcomeOf(*request);
    if (outcome.ok()) {
        if (callback) callback(request.get(), outcome);
    } else {
        Debug::Log("Download failed " + request->error());
        if (callback) callback(nullptr, outcome);
    }
}

}  // namespace Game
