#include "platform/engine/FrameTask.h"

#include "platform/engine/Engine.h"
#include "platform/engine/Log.h"

namespace plat::engine {

namespace {
// Game time is a sum of frame steps; a wait of 0.2 s over two steps of 0.1 s
// must not miss its frame by a rounding error.
constexpr double kTimeSlack = 1e-5;
}  // namespace

void FrameTask::promise_type::unhandled_exception() noexcept {
    std::string what = DescribeCurrentException();
    if (name.empty())
        Log::Error("Exception in frame task: " + what);
    else
        Log::Error("Exception in frame task " + name + ": " + what);
}

FrameTask& FrameTask::operator=(FrameTask&& other) noexcept {
    if (this != &other) {
        if (handle_) handle_.destroy();
        handle_ = std::exchange(other.handle_, {});
    }
    return *this;
}

FrameTask::~FrameTask() {
    if (handle_) handle_.destroy();
}

bool FrameTask::Ready() const {
    if (Done()) return false;
    const auto& ready = handle_.promise().ready;
    return !ready || ready();
}

void FrameTask::Resume() {
    if (Done()) return;
    handle_.promise().ready = nullptr;
    handle_.resume();
}

void NextFrame::await_suspend(FrameTask::Handle h) {
    Engine* engine = Engine::TryCurrent();
    if (!engine) {
        h.promise().ready = nullptr;
        return;
    }
    int64_t frame = engine->FrameCount();
    h.promise().ready = [engine, frame] { return engine->FrameCount() > frame; };
}

void WaitForSeconds::await_suspend(FrameTask::Handle h) {
    Engine* engine = Engine::TryCurrent();
    if (!engine) {
        h.promise().ready = nullptr;
        return;
    }
    int64_t frame = engine->FrameCount();
    double end = engine->time().time + static_cast<double>(seconds);
    // Never in the frame that started the wait, even for 0 seconds.
    h.promise().ready = [engine, frame, end] {
        return engine->FrameCount() > frame && engine->time().time + kTimeSlack >= end;
    };
}

}  // namespace plat::engine
