#include "versioning/DownloadWindow.h"

#include <algorithm>
#include <map>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Component.h"
#include "platform/engine/FrameTask.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/ArrivedBody.h"
#include "platform/http/TransferLane.h"
#include "platform/http/WebRequest.h"

namespace Game {

using plat::http::WebRequest;

struct DownloadWindow::State : std::enable_shared_from_this<DownloadWindow::State> {
    struct Slot {
        std::shared_ptr<WebRequest> request;
        bool arrived = false;
        RetryPolicy policy;
    };

    plat::engine::Component* host = nullptr;
    std::vector<Entry> entries;
    size_t next = 0;      // the entry committed next
    size_t launched = 0;  // entries below this have a slot (in flight, arrived or waiting)
    size_t ahead = 0;  // entries with a slot beyond those the lane carries at once
    std::shared_ptr<plat::http::TransferLane> lane;
    RetryPolicy prototype;
    Callbacks callbacks;
    // The owner's token: shared by the running request tasks only, so its release
    // tells that they all ended.
    std::weak_ptr<void> keepAlive;
    std::shared_ptr<void> keepUntilStart;
    std::map<size_t, Slot> slots;
    int64_t storedBytes = 0;
    int64_t storedKept = 0;
    bool over = false;  // cancelled, stopped or finished

    void Fill();
    void Launch(size_t i, float delay);
    void Arrived(size_t i, const std::shared_ptr<WebRequest>& request);
    void Failed(size_t i, const AttemptFailure& failure, const std::string& reason,
                bool digest = false);
    void Drain();
    void Stop(size_t i, StopCause cause);
    void Cancel();
};

namespace {

plat::engine::FrameTask Fetch(std::weak_ptr<DownloadWindow::State> weak, size_t i, float delay,
                              std::shared_ptr<void> keepAlive) {
    if (delay > 0) co_await plat::engine::WaitForSeconds{delay};
    std::shared_ptr<WebRequest> request;
    {
        auto s = weak.lock();
        if (!s || s->over) co_return;
        const DownloadWindow::Entry& e = s->entries[i];
        request = WebRequest::Get(e.url);
        request->StreamBodyToFile(e.target, e.md5);
        if (e.size >= 0) request->SetKnownBodyLength(static_cast<uint64_t>(e.size));
        // The file takes the body; an error answer, read into memory, is kept short.
        request->SetMaxBodyBytes(GameDefine::MaxAnswerBytes());
        request->SetLane(s->lane);
        s->slots[i].request = request;
        if (s->callbacks.sending) s->callbacks.sending(i);
    }
    co_await request->SendWebRequest();
    auto s = weak.lock();
    if (!s || s->over) co_return;
    s->Arrived(i, request);
}

}  // namespace

DownloadSettings& DownloadWindow::DefaultSettings() {
    static DownloadSettings settings;
    return settings;
}

DownloadWindow::DownloadWindow(plat::engine::Component& host, std::vector<Entry> entries,
                               size_t start, int concurrency, RetryPolicy policy,
                               Callbacks callbacks)
    : state_(std::make_shared<State>()) {
    state_->host = &host;
    state_->entries = std::move(entries);
    state_->next = state_->launched = std::min(start, state_->entries.size());
    concurrency = std::max(1, concurrency);
    int ahead = concurrency > 1 ? std::max(0, DefaultSettings().lookahead) : 0;
    state_->ahead = static_cast<size_t>(ahead);
    state_->lane = std::make_shared<plat::http::TransferLane>(
        concurrency, concurrency > 1 ? DefaultSettings().concurrencyCeiling : 0);
    state_->prototype = std::move(policy);
    state_->prototype.Reset();
    state_->keepUntilStart = std::move(callbacks.keepAlive);
    state_->keepAlive = state_->keepUntilStart;
    state_->callbacks = std::move(callbacks);
}

DownloadWindow::~DownloadWindow() {
    state_->Cancel();
}

void DownloadWindow::Start() {
    auto keep = state_;
    auto token = std::move(keep->keepUntilStart);
    if (keep->next == keep->entries.size()) {
        keep->over = true;
        if (keep->callbacks.finished) keep->callbacks.finished();
        return;
    }
    keep->Fill();
}

void DownloadWindow::Cancel() {
    state_->Cancel();
}

size_t DownloadWindow::next() const {
    return state_->next;
}

DownloadWindow::Bytes DownloadWindow::bytes() const {
    Bytes b{state_->storedBytes, state_->storedBytes, state_->storedKept};
    for (const auto& [i, slot] : state_->slots) {
        if (!slot.request) continue;
        int64_t done = slot.request->downloadedBytes();
        b.done += done;
        b.kept += static_cast<int64_t>(slot.request->resumedBytes());
        b.known += std::max(done, slot.request->expectedBytes());
    }
    return b;
}

void DownloadWindow::State::Fill() {
    // The lane's limit may have grown since the last look.
    const size_t span = static_cast<size_t>(lane->limit()) + ahead;
    while (!over && launched < entries.size() && launched < next + span) {
        size_t i = launched++;
        slots[i].policy = prototype;
        Launch(i, -1);
    }
}

void DownloadWindow::State::Launch(size_t i, float delay) {
    host->StartCoroutine(Fetch(weak_from_this(), i, delay, keepAlive.lock()));
}

void DownloadWindow::State::Arrived(size_t i, const std::shared_ptr<WebRequest>& request) {
    auto keep = shared_from_this();
    if (request->error().empty() && request->isDone()) {
        slots[i].arrived = true;
        Drain();
        return;
    }
    if (!request->storageError().empty()) {
        // The disk, not the network: asking again would not help.
        StopCause cause{0, false, true, request->storageError(), {}};
        request->Dispose();
        slots[i].request.reset();
        return Stop(i, std::move(cause));
    }
    // The runner's line for every failed request.
    Debug::Log("Download failed " + request->error());
    AttemptFailure failure{request->responseCode(), request->retryAfterSeconds()};
    std::string reason = "the download failed: " + request->error();
    request->Dispose();
    slots[i].request.reset();
    Failed(i, failure, reason);
}

void DownloadWindow::State::Failed(size_t i, const AttemptFailure& failure,
                                   const std::string& reason, bool digest) {
    Slot& slot = slots[i];
    slot.arrived = false;
    std::optional<float> wait = slot.policy.OnFailure(failure);
    const std::string& name = entries[i].name;
    StopCause cause{failure.status, digest, false, reason, {}};
    if (!wait && !RetryPolicy::IsRetryable(failure.status)) {
        cause.line = plat::engine::FormatText("Download of {0} refused ({1}); not retried",
                                              {name, reason});
        return Stop(i, std::move(cause));
    }
    if (!wait) {
        cause.line = plat::engine::FormatText(
            "Download of {0} failed {1} times ({2}); stopped",
            {name, std::to_string(slot.policy.failures()), reason});
        return Stop(i, std::move(cause));
    }
    Debug::Log(plat::engine::FormatText("Retry download of {0} in {1} s",
                                        {name, plat::engine::FormatFloat(*wait)}));
    Launch(i, *wait);
}

void DownloadWindow::State::Drain() {
    auto keep = shared_from_this();
    while (!over && next < entries.size()) {
        auto it = slots.find(next);
        if (it == slots.end() || !it->second.arrived) break;
        std::shared_ptr<WebRequest> request = std::move(it->second.request);
        std::unique_ptr<plat::http::ArrivedBody> body = request->TakeBody();
        request->Dispose();
        StoreResult result{Commit::Stop, "no body arrived"};
        if (body && callbacks.store) result = callbacks.store(entries[next], *body);
        if (over) return;  // the owner cancelled inside its callback
        if (result.commit == Commit::Refused) {
            // An arrival the owner did not store takes its file with it.
            body.reset();
            Failed(next, {}, "the received bytes do not have the listed digest", true);
            return;
        }
        if (result.commit == Commit::Stop) {
            body.reset();
            Stop(next, StopCause{0, false, true, result.reason, {}});
            return;
        }
        storedBytes += static_cast<int64_t>(body->length());
        storedKept += static_cast<int64_t>(body->resumedBytes());
        body.reset();
        slots.erase(it);
        const size_t done = next++;
        if (callbacks.stored) callbacks.stored(done);
        if (over) return;
        Fill();
    }
    if (!over && next == entries.size()) {
        over = true;
        if (callbacks.finished) callbacks.finished();
    }
}

void DownloadWindow::State::Stop(size_t i, StopCause cause) {
    if (cause.storage && cause.line.empty())
        cause.line = "write download file to disk exception " + cause.reason;
    Cancel();
    if (callbacks.stopped) callbacks.stopped(i, cause);
}

void DownloadWindow::State::Cancel() {
    over = true;
    // Requests in flight are given up; a partial file stays for the next attempt. The
    // last sent go first: those still waiting in the lane must not take the places the
    // earlier ones free.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it)
        if (it->second.request) it->second.request->Dispose();
    slots.clear();
}

}  // namespace Game
