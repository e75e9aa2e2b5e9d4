// Frame tasks: C++20 coroutines that the engine resumes between frames.
//
// Contract:
//  - A FrameTask starts eagerly: its body runs up to the first co_await inside
//    the call that creates it. Hand it to Component::StartCoroutine to let the
//    engine resume it; a task that finished before its first wait needs no host.
//  - Every resumption happens on the main thread, in the "resume frame tasks"
//    step of Engine::Tick, in the first frame whose wait condition holds.
//  - Destroying the host component (or its object) destroys the coroutine and
//    its locals at the end of that frame; it is never resumed again. Tasks keep
//    running while the host's object is inactive.
//  - An exception escaping the body is logged at error level and ends only
//    this task (also when it happens before the first wait: the task is then Done).
//  - A wait whose engine-side condition is missing (no wait condition set)
//    resumes at the next resume step.
#pragma once
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace plat::engine {

class FrameTask {
  public:
    struct promise_type {
        std::function<bool()> ready;  // wait condition; empty while running
        bool finished = false;
        std::string name;  // for log lines
        FrameTask get_return_object() {
            return FrameTask(std::coroutine_handle<promise_type>::from_promise(*this));
        }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept {
            finished = true;
            return {};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept;
    };
    using Handle = std::coroutine_handle<promise_type>;

    FrameTask() = default;
    explicit FrameTask(Handle h) : handle_(h) {}
    FrameTask(FrameTask&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    FrameTask& operator=(FrameTask&& other) noexcept;
    FrameTask(const FrameTask&) = delete;
    FrameTask& operator=(const FrameTask&) = delete;
    ~FrameTask();

    bool Done() const { return !handle_ || handle_.promise().finished; }
    // True when the wait condition holds (checked by the engine once per frame).
    bool Ready() const;
    // Resumes the body up to its next wait or its end.
    void Resume();
    Handle Release() { return std::exchange(handle_, {}); }
    // Name used in log lines (the engine names hosted tasks after their host).
    void SetName(std::string name) {
        if (handle_) handle_.promise().name = std::move(name);
    }

    // `co_await Other();` inside a task: the inner task is advanced from the
    // outer one's wait check and the outer one resumes once the inner one ends.
    // The inner task belongs to the outer one and goes with it.
    struct Awaiter {
        std::shared_ptr<FrameTask> inner;
        bool await_ready() const { return inner->Done(); }
        void await_suspend(Handle h) {
            // The awaiter, in the outer frame, holds the inner task for the whole wait, so
            // the inner one goes first when the outer frame is destroyed.
            h.promise().ready = [inner = inner.get()] {
                if (!inner->Done() && inner->Ready()) inner->Resume();
                return inner->Done();
            };
        }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() && {
        return Awaiter{std::make_shared<FrameTask>(std::move(*this))};
    }

  private:
    Handle handle_{};
};

// Suspends the task until its condition holds; the condition is polled once per frame.
struct WaitUntil {
    std::function<bool()> condition;
    bool await_ready() const { return false; }
    void await_suspend(FrameTask::Handle h) { h.promise().ready = condition; }
    void await_resume() const noexcept {}
};

// Resumes in the next frame's resume step.
struct NextFrame {
    bool await_ready() const { return false; }
    void await_suspend(FrameTask::Handle h);
    void await_resume() const noexcept {}
};

// Waits the given seconds of game time (scaled by the time scale).
struct WaitForSeconds {
    float seconds = 0;
    bool await_ready() const { return false; }
    void await_suspend(FrameTask::Handle h);
    void await_resume() const noexcept {}
};

}  // namespace plat::engine
