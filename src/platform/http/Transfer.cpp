/*
 * Carries a finished transfer from the thread that completed it to the main thread, and holds the
 * helpers for status texts, Retry-After and body files. Complete() either calls handOver or queues
 * the transfer in g_done; DeliverCompletions empties that queue on the main thread, from the
 * engine's frame pump once EnsureFrameDelivery has registered it. A whole streamed body may be
 * flushed to disk before completion, either on the calling thread or through the shared flusher,
 * which then completes the transfer itself.
 */
#include "platform/http/Transfer.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/engine/Engine.h"
#include "platform/engine/FileFlusher.h"
#include "platform/engine/Files.h"
#include "platform/http/BufferPool.h"
#include "platform/http/TransferLane.h"
#include "platform/http/Transport.h"

namespace plat::http {
namespace {

// Guards g_done, which completing threads append to and the main thread empties.
std::mutex g_doneMutex;
std::vector<std::shared_ptr<Transfer>> g_done;

// Engines that already run the delivery pump (main thread only).
std::set<plat::engine::Engine*>& PumpedEngines() {
    static std::set<plat::engine::Engine*> engines;
    return engines;
}

}  // namespace

std::shared_ptr<Transport> InstalledTransportOrNull();  // Transport.cpp

const char* ToString(Result result) {
    switch (result) {
        case Result::InProgress:
            return "InProgress";
        case Result::Success:
            return "Success";
        case Result::ConnectionError:
            return "ConnectionError";
        case Result::ProtocolError:
            return "ProtocolError";
        case Result::DataProcessingError:
            return "DataProcessingError";
    }
    return "?";
}

const char* ReasonPhrase(long code) {
    switch (code) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// A status without a known phrase gets no trailing space: 599 gives "HTTP/1.1 599".
std::string StatusLineFor(long status) {
    std::string line = "HTTP/1.1 " + std::to_string(status);
    if (*ReasonPhrase(status)) line += std::string(" ") + ReasonPhrase(status);
    return line;
}

std::string TooLargeError(uint64_t maxBodyBytes) {
    return "The answer is larger than " + std::to_string(maxBodyBytes) + " bytes";
}

std::optional<double> ParseRetryAfter(const std::string& value, std::time_t now) {
    std::string v = value;
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    size_t lead = v.find_first_not_of(" \t");
    if (lead == std::string::npos) return std::nullopt;
    v = v.substr(lead);
    // Only plain digits count as seconds; "-5" or "1.5" goes on to the date parser and is refused
    // there.
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Nine digits fit even a 32-bit long, so std::stol below cannot overflow.
        if (v.size() > 9) return 1e9;  // absurdly long; the caller caps it
        return static_cast<double>(std::stol(v));
    }
    struct tm tm {};
    const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // strptime returns where it stopped, so text left over after "GMT" makes the value invalid.
    if (!end || *end != '\0') return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone. A date 90
    // seconds after `now` gives 90.0.
    std::time_t at = timegm(&tm);
    return at > now ? static_cast<double>(at - now) : 0.0;
}

// Clears the path and the lock, so a second call, or one without a streamed body, does nothing.
void TransferResponse::DropBodyFile() {
    if (bodyLock) bodyLock->RemoveMeta();  // still locked: no transfer begins in it meanwhile
    if (!bodyPath.empty()) ::unlink(bodyPath.c_str());
    bodyPath.clear();
    bodyLock.reset();
}

namespace {

// A whole body the request wants flushed, with the digest its owner will accept.
bool WantsFlush(const Transfer& transfer) {
    // The digests are compared as text, so expectedMd5 must be lowercase hex to match; an empty
    // one accepts any digest.
    const auto& file = transfer.request.bodyFile;
    const TransferResponse& response = transfer.response;
    if (!file || !file->flushWhenWhole || response.result != Result::Success ||
        response.bodyPath.empty() || !response.bodyMd5)
        return false;
    // A body its owner will refuse is not worth a flush.
    return file->expectedMd5.empty() ||
           plat::engine::ToLowerHex(*response.bodyMd5) == file->expectedMd5;
}

// Leaves bodyPath and the lock in place, so the owner can still remove the file.
void FlushFailed(TransferResponse& response, const std::string& error) {
    response.result = Result::DataProcessingError;
    response.storageError = error;
    response.error = error;
}

// The flushes of whole bodies, several in flight and backlogs written out together.
plat::engine::FileFlusher& BodyFlusher() {
    static plat::engine::FileFlusher flusher(4);
    return flusher;
}

}  // namespace

void FlushWholeBodyIfAsked(Transfer& transfer) {
    if (!WantsFlush(transfer)) return;
    std::string error;
    if (!plat::engine::SyncFiles({transfer.response.bodyPath}, &error, /*directories=*/false))
        FlushFailed(transfer.response, error);
}

bool FlushWholeBodyThenComplete(const std::shared_ptr<Transfer>& transfer) {
    // Complete() reports to the lane again after the flush, so TransferLane::Completed must bear a
    // second call for the same transfer.
    if (!WantsFlush(*transfer)) return false;
    // The network's part is over: the lane's next request need not wait for the disk.
    if (transfer->lane) transfer->lane->Completed(*transfer);
    // The captured pointer keeps the transfer, and with it the body file's lock, alive until the
    // flush has ended. Cancellation is checked only then, since it may come while the flush is
    // waiting.
    BodyFlusher().Add(transfer->response.bodyPath, [transfer](bool ok, const std::string& error) {
        if (!ok) FlushFailed(transfer->response, error);
        if (transfer->cancelled.load())
            transfer->response.DropBodyFile();
        else
            transfer->Complete();
    });
    return true;
}

Transfer::~Transfer() { detail::ReturnBuffer(std::move(response.body)); }

void Transfer::Complete() {
    // Keeps the transfer alive to the end of this method: once it is queued, the main thread may
    // deliver it and drop the last other reference before the lane is told. The transfer must be
    // owned by a shared_ptr, or shared_from_this throws.
    auto self = shared_from_this();
    if (handOver) {
        handOver();
    } else {
        // The lock ends with this block. If it were still held below, a next request that
        // completed at once on this thread would lock the same mutex twice.
        std::lock_guard lock(g_doneMutex);
        g_done.push_back(self);
    }
    // After the hand-over: the next request of the lane may start from this thread.
    if (lane) lane->Completed(*this);
}

void DeliverCompletions() {
    // Polling comes before the swap, so a transfer that completes during it is delivered in this
    // call.
    if (auto t = InstalledTransportOrNull()) t->Poll();
    std::vector<std::shared_ptr<Transfer>> batch;
    {
        // Swapping keeps the lock short: files are removed and references released without holding
        // up completing threads.
        std::lock_guard lock(g_doneMutex);
        batch.swap(g_done);
    }
    for (auto& t : batch) {
        // A cancelled transfer never becomes delivered.
        if (!t->cancelled.load()) {
            t->delivered_ = true;
        } else {
            t->response.DropBodyFile();  // nobody wants this body any more
        }
    }
    // Runs even when nothing was delivered. `batch` still holds its transfers here, so a body
    // buffer freed with it goes back after this trim.
    detail::TrimIdleBuffers();
}

void EnsureFrameDelivery() {
    auto* engine = plat::engine::Engine::TryCurrent();
    if (!engine || PumpedEngines().count(engine)) return;
    // Recorded once per engine, since a further request would otherwise add another pump to every
    // frame.
    PumpedEngines().insert(engine);
    engine->AddFrameStartPump([] { DeliverCompletions(); });
    // Forgetting the engine at shutdown lets a later one created at the same address get its own
    // pump.
    engine->OnShutdown([engine] { PumpedEngines().erase(engine); });
}

}  // namespace plat::http
