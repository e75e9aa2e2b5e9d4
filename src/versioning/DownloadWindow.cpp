#include "versioning/DownloadWindow.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/Debug.h"
#include "base/GameDefine.h"
#include "platform/engine/Component.h"
#include "platform/engine/FrameTask.h"
#include "platform/engine/TextFormat.h"
#include "platform/http/ArrivedBody.h"
#include "platform/http/BodyFetch.h"
#include "platform/http/HttpSettings.h"
#include "platform/http/TransferLane.h"
#include "platform/http/Transport.h"
#include "versioning/DownloadedFile.h"
#include "versioning/VersioningContext.h"

namespace Game {

using plat::http::ArrivedBody;
using plat::http::BodyFetch;

// Three kinds of threads meet here, all under `mutex`:
//  - the transport's threads (and the main thread for a scripted transport or a local
//    file) hand arrivals over (Arrived);
//  - the window's store thread stores what may be stored, in list order, and sends the
//    requests that this makes room for (Drain); an arrival handed over on the main thread
//    is stored there at once instead;
//  - the main thread takes the outcomes once per frame (Deliver) and runs the owner's
//    callbacks, the retry waits and the decision to stop.
// Owner callbacks never run under the lock.
struct DownloadWindow::State : std::enable_shared_from_this<DownloadWindow::State> {
    struct Slot {
        std::shared_ptr<BodyFetch> fetch;
        // Set while a complete body waits for its turn; Drain commits no entry without it.
        bool arrived = false;
        // A copy for each entry, so failures of one file do not use up the attempts of another.
        RetryPolicy policy;
    };
    // What the main thread takes, in the order it happened.
    struct Outcome {
        enum class Kind { Sent, Stored, Failed, Stopped, Finished } kind = Kind::Sent;
        size_t i = 0;
        AttemptFailure failure;  // Failed
        std::string line;        // Failed: the runner's line for a failed request
        StopCause cause;         // Failed: what the failure was; Stopped: why
        static Outcome Of(Kind kind, size_t i, StopCause cause = {}) {
            Outcome o;
            o.kind = kind;
            o.i = i;
            o.cause = std::move(cause);
            return o;
        }
    };

    // Set before Start, then read only.
    plat::engine::Component* host = nullptr;
    Order order = Order::List;
    // Grows by Add() (main thread, under the lock); a deque, so the entry a store works
    // on stays where it is.
    std::deque<Entry> entries;
    size_t ahead = 0;  // entries with a slot beyond those the lane carries at once
    std::shared_ptr<plat::http::TransferLane> lane;
    std::shared_ptr<plat::http::Transport> transport;
    plat::http::HttpSettings settings;
    uint64_t maxAnswerBytes = 0;
    RetryPolicy prototype;
    Callbacks callbacks;
    std::thread::id mainThread;
    // The owner's token: shared by the window's tasks only, so its release tells that
    // they all ended.
    std::weak_ptr<void> keepAlive;
    std::shared_ptr<void> keepUntilStart;

    mutable std::mutex mutex;
    std::condition_variable wake;  // the store thread: something may be stored, or quit
    std::condition_variable idle;  // a drain ended
    std::map<size_t, Slot> slots;
    std::deque<size_t> ready;  // Order::Arrival: arrived, waiting for the store thread
    size_t next = 0;      // Order::List: the entry stored next
    size_t launched = 0;  // entries below this have a slot (in flight, arrived or waiting)
    bool started = false;
    bool over = false;      // stopped, cancelled or finished: nothing more is sent or stored
    bool draining = false;  // a thread is storing arrivals
    bool quit = false;      // the store thread ends
    int64_t storedBytes = 0;
    int64_t storedKept = 0;
    int64_t inStore = 0;  // bytes of the arrival being stored
    std::vector<Outcome> outcomes;
    std::atomic<bool> hasOutcomes{false};
    std::thread storer;

    // Main thread only.
    size_t taken = 0;  // the entry whose `stored` runs next
    bool cancelled = false;  // no callback runs any more

    bool OnMain() const { return std::this_thread::get_id() == mainThread; }
    void Post(Outcome outcome) {
        outcomes.push_back(std::move(outcome));
        hasOutcomes.store(true);
    }
    bool Storable() const {
        if (over || draining) return false;
        if (order == Order::Arrival) return !ready.empty();
        auto it = slots.find(next);
        return it != slots.end() && it->second.arrived;
    }

    // Slots and fetches for the entries the window has room for; they are started by
    // StartFetches, outside the lock.
    std::vector<size_t> FillLocked();
    std::shared_ptr<BodyFetch> MakeFetch(size_t i);
    // `direct`: on the main thread outside a drain, where `sending` may run at once.
    void StartFetches(const std::vector<size_t>& indexes, bool direct);
    void Arrived(size_t i, BodyFetch* fetch);
    void Drain(std::unique_lock<std::mutex>& lock);
    void StoreLoop();
    // A stop at entry i: of the whole window in list order, of that entry alone in
    // arrival order (returns the requests that makes room for).
    std::vector<size_t> StopLocked(size_t i, StopCause cause);
    void CancelLocked();

    bool Deliver();
    void Retry(const Outcome& failure);
    void Relaunch(size_t i);
    // Main thread: nothing more is sent or stored; returns once no store runs.
    void Halt();
    // Main thread: the owner hears nothing more; the store thread ends.
    void Cancel();
};

namespace {

// Ends the window when its host takes the task down (a scene change, a destroyed host):
// nothing may be stored for an owner that can no longer hear about it.
struct HostWatch {
    std::weak_ptr<DownloadWindow::State> weak;
    bool ended = false;
    ~HostWatch() {
        if (ended) return;
        if (auto s = weak.lock()) s->Cancel();
    }
};

plat::engine::FrameTask Take(std::weak_ptr<DownloadWindow::State> weak,
                             std::shared_ptr<void> keepAlive) {
    HostWatch watch{weak};
    // Named, not a temporary in the co_await: gcc 12 frees a temporary's captures twice.
    plat::engine::WaitUntil outcomes{[weak] {
        auto s = weak.lock();
        return !s || s->hasOutcomes.load();
    }};
    for (;;) {
        {
            auto s = weak.lock();
            if (!s || s->cancelled || !s->Deliver()) {
                watch.ended = true;
                co_return;
            }
        }
        co_await outcomes;
    }
}

plat::engine::FrameTask RetryAfter(std::weak_ptr<DownloadWindow::State> weak, size_t i,
                                   float delay, std::shared_ptr<void> keepAlive) {
    co_await plat::engine::WaitForSeconds{delay};
    if (auto s = weak.lock(); s && !s->cancelled) s->Relaunch(i);
}

}  // namespace

DownloadSettings& DownloadWindow::DefaultSettings() {
    return VersioningContext::Process().download;
}

DownloadWindow::DownloadWindow(plat::engine::Component& host, std::vector<Entry> entries,
                               size_t start, int concurrency, RetryPolicy policy,
                               Callbacks callbacks, Order order)
    : DownloadWindow(VersioningContext::Process(), host, std::move(entries), start, concurrency,
                     std::move(policy), std::move(callbacks), order) {}

DownloadWindow::DownloadWindow(VersioningContext& context, plat::engine::Component& host,
                               std::vector<Entry> entries, size_t start, int concurrency,
                               RetryPolicy policy, Callbacks callbacks, Order order)
    : state_(std::make_shared<State>()) {
    const DownloadSettings& settings = context.download;
    State& s = *state_;
    s.host = &host;
    s.order = order;
    s.entries.assign(std::make_move_iterator(entries.begin()),
                     std::make_move_iterator(entries.end()));
    s.next = s.launched = s.taken = std::min(start, s.entries.size());
    concurrency = std::max(1, concurrency);
    int ahead = concurrency > 1 ? std::max(0, settings.lookahead) : 0;
    s.ahead = static_cast<size_t>(ahead);
    s.lane = std::make_shared<plat::http::TransferLane>(
        concurrency, concurrency > 1 ? settings.concurrencyCeiling : 0);
    s.transport = plat::http::CurrentTransport();
    s.settings = plat::http::HttpSettings::Current();
    // The file takes the body; an error answer, read into memory, is kept short.
    s.maxAnswerBytes = GameDefine::MaxAnswerBytes();
    s.prototype = std::move(policy);
    s.prototype.Reset();
    s.mainThread = std::this_thread::get_id();
    s.keepUntilStart = std::move(callbacks.keepAlive);
    s.keepAlive = s.keepUntilStart;
    s.callbacks = std::move(callbacks);
}

DownloadWindow::~DownloadWindow() {
    state_->Cancel();
}

void DownloadWindow::Start() {
    auto keep = state_;
    auto token = std::move(keep->keepUntilStart);
    if (keep->order == Order::List && keep->next == keep->entries.size()) {
        keep->over = keep->cancelled = true;
        if (keep->callbacks.finished) keep->callbacks.finished();
        return;
    }
    // A scripted transport completes its transfers in the frame's delivery.
    plat::http::EnsureFrameDelivery();
    keep->host->StartCoroutine(Take(keep, keep->keepAlive.lock()));
    std::vector<size_t> launches;
    {
        std::lock_guard lock(keep->mutex);
        keep->started = true;
        launches = keep->FillLocked();
    }
    keep->StartFetches(launches, true);
}

void DownloadWindow::Cancel() {
    state_->Cancel();
}

size_t DownloadWindow::Add(Entry entry) {
    State& s = *state_;
    size_t i;
    std::vector<size_t> launches;
    {
        std::lock_guard lock(s.mutex);
        i = s.entries.size();
        s.entries.push_back(std::move(entry));
        // Before Start() the window fills itself there.
        if (s.started) launches = s.FillLocked();
    }
    s.StartFetches(launches, true);
    return i;
}

void DownloadWindow::SetRetryPolicy(RetryPolicy policy) {
    std::lock_guard lock(state_->mutex);
    state_->prototype = std::move(policy);
    state_->prototype.Reset();
}

size_t DownloadWindow::next() const {
    return state_->taken;
}

DownloadWindow::Bytes DownloadWindow::bytes() const {
    std::lock_guard lock(state_->mutex);
    const int64_t stored = state_->storedBytes + state_->inStore;
    Bytes b{stored, stored, state_->storedKept};
    for (const auto& [i, slot] : state_->slots) {
        if (!slot.fetch) continue;
        int64_t done = slot.fetch->downloadedBytes();
        b.done += done;
        b.kept += static_cast<int64_t>(slot.fetch->resumedBytes());
        b.known += std::max(done, slot.fetch->expectedBytes());
    }
    return b;
}

std::shared_ptr<BodyFetch> DownloadWindow::State::MakeFetch(size_t i) {
    const Entry& e = entries[i];
    BodyFetch::Options o;
    o.url = e.url;
    o.file.target = e.target;
    o.file.expectedMd5 = e.md5;
    o.file.knownLength = e.size;
    o.file.flushWhenWhole = e.durable;
    o.maxBodyBytes = maxAnswerBytes;
    o.lane = lane;
    o.settings = settings;
    o.transport = transport;
    return BodyFetch::Make(std::move(o));
}

std::vector<size_t> DownloadWindow::State::FillLocked() {
    std::vector<size_t> launches;
    // The lane's limit may have grown since the last look.
    const size_t span = static_cast<size_t>(lane->limit()) + ahead;
    auto room = [&] {
        return order == Order::Arrival ? slots.size() < span : launched < next + span;
    };
    while (!over && launched < entries.size() && room()) {
        size_t i = launched++;
        Slot& slot = slots[i];
        slot.policy = prototype;
        slot.fetch = MakeFetch(i);
        launches.push_back(i);
    }
    return launches;
}

void DownloadWindow::State::StartFetches(const std::vector<size_t>& indexes, bool direct) {
    std::weak_ptr<State> weak = weak_from_this();
    for (size_t i : indexes) {
        std::shared_ptr<BodyFetch> fetch;
        {
            std::lock_guard lock(mutex);
            auto it = slots.find(i);
            if (over || it == slots.end() || !it->second.fetch) continue;
            fetch = it->second.fetch;
            if (!direct) Post(Outcome::Of(Outcome::Kind::Sent, i));
        }
        BodyFetch* raw = fetch.get();
        fetch->Start([weak, i, raw] {
            if (auto s = weak.lock()) s->Arrived(i, raw);
        });
        if (direct && callbacks.sending) {
            callbacks.sending(i);
            if (cancelled) return;  // the owner cancelled inside its callback
        }
    }
}

void DownloadWindow::State::Arrived(size_t i, BodyFetch* fetch) {
    std::unique_lock lock(mutex);
    auto it = slots.find(i);
    if (over || it == slots.end() || it->second.fetch.get() != fetch) return;  // given up
    Slot& slot = it->second;
    if (fetch->result() == plat::http::Result::Success) {
        slot.arrived = true;
        if (order == Order::Arrival) ready.push_back(i);
        if (!Storable()) return;
        if (OnMain()) return Drain(lock);
        if (!storer.joinable() && !quit) storer = std::thread([this] { StoreLoop(); });
        wake.notify_one();
        return;
    }
    // The fetch goes once the lock is let go (its file, if any, with it).
    std::shared_ptr<BodyFetch> failed = std::move(slot.fetch);
    std::vector<size_t> launches;
    if (!fetch->storageError().empty()) {
        // The disk, not the network: asking again would not help.
        launches = StopLocked(i, StopCause{0, false, true, fetch->storageError(), {}});
    } else {
        Outcome o = Outcome::Of(Outcome::Kind::Failed, i);
        o.failure = AttemptFailure{fetch->responseCode(), fetch->retryAfterSeconds()};
        o.line = "Download failed " + fetch->error();  // the runner's line
        o.cause = StopCause{fetch->responseCode(), false, false,
                            "the download failed: " + fetch->error(), {}};
        Post(std::move(o));
    }
    lock.unlock();
    StartFetches(launches, false);
}

void DownloadWindow::State::Drain(std::unique_lock<std::mutex>& lock) {
    draining = true;
    while (!over) {
        if (order == Order::Arrival && ready.empty()) break;
        const size_t i = order == Order::Arrival ? ready.front() : next;
        if (order == Order::Arrival) ready.pop_front();
        auto it = slots.find(i);
        if (it == slots.end() || !it->second.arrived) {
            if (order == Order::Arrival) continue;  // ended meanwhile
            break;
        }
        std::shared_ptr<BodyFetch> fetch = std::move(it->second.fetch);
        it->second.arrived = false;
        inStore = fetch->downloadedBytes();
        const Entry& e = entries[i];
        lock.unlock();
        std::unique_ptr<ArrivedBody> body = fetch->TakeBody();
        StoreResult result{Commit::Stop, "no body arrived"};
        try {
            if (body && callbacks.store) result = callbacks.store(e, *body);
        } catch (const std::exception& ex) {
            result = {Commit::Stop, ex.what()};
        }
        const int64_t length = body ? static_cast<int64_t>(body->length()) : 0;
        const int64_t kept = body ? static_cast<int64_t>(body->resumedBytes()) : 0;
        // An arrival the owner did not store takes its file with it.
        body.reset();
        fetch.reset();
        lock.lock();
        inStore = 0;
        if (over && result.commit != Commit::Stored) break;
        if (result.commit == Commit::Refused) {
            Outcome o = Outcome::Of(Outcome::Kind::Failed, i);
            o.cause = StopCause{0, true, false, "the received bytes do not have the listed digest",
                                {}};
            Post(std::move(o));
            if (order == Order::List) break;
            continue;
        }
        std::vector<size_t> launches;
        if (result.commit == Commit::Stop) {
            launches = StopLocked(i, StopCause{0, false, true, result.reason, {}});
            if (order == Order::List) break;
        } else {
            storedBytes += length;
            storedKept += kept;
            slots.erase(i);
            // Told even when the window was stopped meanwhile: the file is in place.
            Post(Outcome::Of(Outcome::Kind::Stored, i));
            if (over) break;
            if (order == Order::List && ++next == entries.size()) {
                over = true;
                Post(Outcome::Of(Outcome::Kind::Finished, i));
                break;
            }
            launches = FillLocked();
        }
        if (launches.empty()) continue;
        lock.unlock();
        StartFetches(launches, false);
        lock.lock();
    }
    draining = false;
    idle.notify_all();
}

void DownloadWindow::State::StoreLoop() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [&] { return quit || Storable(); });
        if (quit) return;
        Drain(lock);
    }
}

std::vector<size_t> DownloadWindow::State::StopLocked(size_t i, StopCause cause) {
    if (cause.storage && cause.line.empty())
        cause.line = DownloadedFile::StoreFailureLine(cause.reason);
    Post(Outcome::Of(Outcome::Kind::Stopped, i, std::move(cause)));
    if (order == Order::List) {
        CancelLocked();
        return {};
    }
    if (auto it = slots.find(i); it != slots.end()) {
        if (it->second.fetch) it->second.fetch->Cancel();
        slots.erase(it);
    }
    return FillLocked();
}

void DownloadWindow::State::CancelLocked() {
    over = true;
    // Requests in flight are given up; a partial file stays for the next attempt. The
    // last sent go first: those still waiting in the lane must not take the places the
    // earlier ones free.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it)
        if (it->second.fetch) it->second.fetch->Cancel();
    slots.clear();
    ready.clear();
}

bool DownloadWindow::State::Deliver() {
    auto keep = shared_from_this();
    std::vector<Outcome> batch;
    {
        std::lock_guard lock(mutex);
        batch.swap(outcomes);
        hasOutcomes.store(false);
    }
    // The owner hears of every file stored before a failure decides anything: a stop
    // must not hide files already in place.
    std::stable_partition(batch.begin(), batch.end(), [](const Outcome& o) {
        return o.kind == Outcome::Kind::Sent || o.kind == Outcome::Kind::Stored;
    });
    for (const Outcome& o : batch) {
        if (cancelled) return false;
        switch (o.kind) {
            case Outcome::Kind::Sent:
                if (callbacks.sending) callbacks.sending(o.i);
                break;
            case Outcome::Kind::Stored:
                taken = o.i + 1;
                if (callbacks.stored) callbacks.stored(o.i);
                break;
            case Outcome::Kind::Failed:
                Retry(o);
                break;
            case Outcome::Kind::Stopped:
                if (order == Order::List) cancelled = true;
                if (callbacks.stopped) callbacks.stopped(o.i, o.cause);
                if (order == Order::List) return false;
                break;
            case Outcome::Kind::Finished:
                cancelled = true;
                if (callbacks.finished) callbacks.finished();
                return false;
        }
    }
    return !cancelled;
}

void DownloadWindow::State::Retry(const Outcome& failure) {
    std::optional<float> wait;
    int failures = 0;
    {
        std::lock_guard lock(mutex);
        auto it = slots.find(failure.i);
        if (over || it == slots.end()) return;
        wait = it->second.policy.OnFailure(failure.failure);
        failures = it->second.policy.failures();
    }
    if (!failure.line.empty()) Debug::Log(failure.line);
    const std::string& name = entries[failure.i].name;
    const std::string& reason = failure.cause.reason;
    if (wait) {
        Debug::Log(plat::engine::FormatText("Retry download of {0} in {1} s",
                                            {name, plat::engine::FormatFloat(*wait)}));
        if (*wait > 0)
            host->StartCoroutine(RetryAfter(weak_from_this(), failure.i, *wait, keepAlive.lock()));
        else
            Relaunch(failure.i);
        return;
    }
    StopCause cause = failure.cause;
    cause.line = !RetryPolicy::IsRetryable(failure.failure.status)
                     ? plat::engine::FormatText("Download of {0} refused ({1}); not retried",
                                                {name, reason})
                     : plat::engine::FormatText("Download of {0} failed {1} times ({2}); stopped",
                                                {name, std::to_string(failures), reason});
    if (order == Order::Arrival) {
        // That entry alone ends; its place goes to the next.
        std::vector<size_t> launches;
        {
            std::lock_guard lock(mutex);
            slots.erase(failure.i);
            launches = FillLocked();
        }
        StartFetches(launches, true);
        if (!cancelled && callbacks.stopped) callbacks.stopped(failure.i, cause);
        return;
    }
    Halt();
    // What was stored before the stop is still the owner's to hear of, in order.
    std::vector<Outcome> rest;
    {
        std::lock_guard lock(mutex);
        rest.swap(outcomes);
        hasOutcomes.store(false);
    }
    auto keep = shared_from_this();
    for (const Outcome& o : rest) {
        if (o.kind != Outcome::Kind::Stored) continue;
        taken = o.i + 1;
        if (callbacks.stored) callbacks.stored(o.i);
        if (cancelled) return;
    }
    cancelled = true;
    if (callbacks.stopped) callbacks.stopped(failure.i, cause);
}

void DownloadWindow::State::Relaunch(size_t i) {
    {
        std::lock_guard lock(mutex);
        auto it = slots.find(i);
        if (over || it == slots.end()) return;
        it->second.fetch = MakeFetch(i);
    }
    StartFetches({i}, true);
}

void DownloadWindow::State::Halt() {
    std::unique_lock lock(mutex);
    CancelLocked();
    idle.wait(lock, [&] { return !draining; });
}

void DownloadWindow::State::Cancel() {
    cancelled = true;
    Halt();
    std::thread ending;
    {
        std::lock_guard lock(mutex);
        quit = true;
        ending = std::move(storer);
    }
    wake.notify_all();
    if (ending.joinable()) ending.join();
}

}  // namespace Game
