// What a step unit of the version manager (VersionQuery, ListFetch, ...) uses of the
// manager that runs it: the host of its frame tasks, the watch that reports a task its
// host's destruction ended, the one place its failures go, the loading screen's bar, and
// whether the check it works for still stands, and the versioning part it works on.
//
// Threads: main thread only, like the manager. A unit is owned by its manager and lives
// as long as it; a callback a unit keeps across frames is wrapped with Guard() so it does
// nothing once the manager is gone or a newer check began.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "versioning/StepFailure.h"

namespace plat::engine {
class Component;
}

namespace Game {

struct VersioningContext;

// Held by a frame task of a step while it runs. Released by the host's destruction
// before the task ended, it reports the step lost (one error line; the retry runs it
// again). `done` marks a task whose outcome was handed on already.
struct StepWatch {
    virtual ~StepWatch() = default;
    bool done = false;
};

class StepContext {
public:
    // The live host component of the steps' frame tasks (made anew when it is gone).
    virtual plat::engine::Component& Host() = 0;
    // A watch for a frame task of `step`, named `what` in its error line. An untracked
    // one (the hot-update code's own requests) reports nothing.
    virtual std::unique_ptr<StepWatch> Watch(Step step, std::string what, bool tracked = true) = 0;
    // The one way a failure leaves a unit.
    virtual void Fail(StepFailure failure) = 0;
    // Moves the loading screen's bar.
    virtual void SetBar(float value) = 0;
    // True while the manager lives and the check that asked for this stands.
    virtual std::function<bool()> Live() = 0;
    // True while the host component lives (Host() would not make a new one).
    virtual bool HostLive() const = 0;
    // How long the main thread may wait in one frame for work off it (seconds).
    virtual double FrameWaitBudget() const = 0;
    // The versioning part the manager works on: the settings of its windows and policies.
    virtual VersioningContext& Versioning() = 0;

protected:
    ~StepContext() = default;
};

// `f`, called only while `context.Live()` said at the time of wrapping still holds.
template <typename F>
auto Guard(StepContext& context, F f) {
    return [live = context.Live(), f = std::move(f)](auto&&... args) {
        if (!live()) return;
        f(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace Game
