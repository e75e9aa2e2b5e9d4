/*
 * Runs a scene of objects and their components one frame at a time. Tick, TickRealtime and Run end
 * in StepFrame, which advances time and then takes fixed steps: pumps, messages, Start, Update,
 * tasks, invocations, destruction, scene loads and cleanup. Impl holds the lists these steps walk.
 * User code called from a step may add to them or mark things destroyed, so the steps walk by
 * index or over a batch taken out first, and freeing waits for FlushDestroyed or the engine's
 * destructor. Other threads post messages under a mutex, and a process-wide list of live engines
 * backs Current().
 */
#include "platform/engine/Engine.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Log.h"
#include "platform/engine/Random.h"

namespace plat::engine {

namespace {

// Same slack as the frame-task waits: due times are compared against a sum of
// frame steps.
constexpr double kTimeSlack = 1e-5;
// OnDestroy may destroy more; a chain longer than this is a loop.
constexpr int kMaxDestroyRounds = 64;

std::mutex& LiveMutex() {
    static std::mutex* m = new std::mutex;
    return *m;
}

// Engines in creation order, touched only under LiveMutex(); the last one is the current engine.
std::vector<Engine*>& LiveEngines() {
    static std::vector<Engine*>* v = new std::vector<Engine*>;
    return *v;
}

std::string Where(const Component* c) {
    const GameObject* o = c->gameObject();
    return c->TypeName() + " on '" + (o ? o->Path() : std::string("?")) + "'";
}

// Runs one piece of component code and logs what it throws, so a failing hook does not stop the
// rest of the frame. The log line still reads the component, which works because Destroy only
// marks it.
template <typename F>
void Guarded(std::string_view what, const Component* c, F&& fn) {
    try {
        fn();
    } catch (...) {
        Log::Error("Exception in " + std::string(what) + " of " + Where(c) + ": " +
                       DescribeCurrentException(),
                   c->gameObject());
    }
}

}  // namespace

struct Engine::Impl {
    std::vector<std::shared_ptr<GameObject>> roots;
    // Every registered component in creation order; nullptr marks a gone one.
    std::vector<Component*> components;
    bool componentsDirty = false;
    std::vector<Component*> pendingStart;

    // One hosted coroutine. It sits behind a unique_ptr so RunTasks can hold a plain pointer to it
    // while the body adds tasks and the vector moves its slots.
    struct TaskEntry {
        Component* host = nullptr;  // nullptr: hosted by the engine itself
        FrameTask task;
        // Set while the wait check or the body executes. StopTasks must not destroy the frame
        // then, so it only sets stopped and RunTasks frees the frame afterwards.
        bool running = false;
        bool stopped = false;
    };
    std::vector<std::unique_ptr<TaskEntry>> tasks;
    int taskLoops = 0;  // > 0 while the task list is walked

    struct Invocation {
        Component* target = nullptr;
        std::string method;
        double due = 0;
        uint64_t seq = 0;
        bool cancelled = false;
    };
    std::vector<std::shared_ptr<Invocation>> invocations;
    uint64_t nextInvokeSeq = 0;

    struct Message {
        std::string object, method, payload;
    };
    std::mutex messageMutex;
    std::vector<Message> messages;

    std::vector<std::shared_ptr<GameObject>> pendingObjects;
    std::vector<Component*> pendingComponents;

    // Ordered by id, and ids only grow, so pumps run in the order they were added.
    std::map<PumpId, std::function<void()>> pumps;
    PumpId nextPumpId = 1;
    std::vector<std::function<void()>> shutdown;

    struct Scene {
        std::function<void(Engine&)> build;
        const void* owner = nullptr;
    };
    std::map<std::string, Scene, std::less<>> scenes;
    struct AsyncLoad {
        std::string name;
        int64_t frame = 0;
        std::shared_ptr<AsyncOperation> op;
    };
    std::vector<AsyncLoad> asyncLoads;

    std::mt19937_64 rng = MakeEntropySeededGenerator();
    double lastClockNow = 0;
    double realtimeOrigin = 0;  // the clock's time counting suspend at creation
    bool inFrame = false;
};

EngineConfig PackageFileConfig(const std::string& packageFile, const std::string& dataDir,
                               std::string appVersion) {
    EngineConfig config;
    config.persistentDataPath = dataDir;
    config.streamingAssetsPath = "jar:file://" + packageFile + "!/assets";
    config.dataPath = packageFile;
    config.appVersion = std::move(appVersion);
    config.clock = std::make_unique<RealClock>();
    return config;
}

Engine::Engine(EngineConfig config) : config_(std::move(config)), impl_(std::make_unique<Impl>()) {
    if (!config_.clock) config_.clock = std::make_unique<ManualClock>();
    impl_->lastClockNow = config_.clock->Now();
    impl_->realtimeOrigin = config_.clock->NowCountingSuspend();
    prefs_ = std::make_unique<Preferences>(config_.persistentDataPath);
    // Listed last, with the members in place, because PostToCurrent may reach this engine from
    // another thread as soon as it is in the list.
    std::lock_guard lock(LiveMutex());
    LiveEngines().push_back(this);
}

// Tears down in stages: OnDestroy while the objects still exist, then coroutine frames, then the
// objects, then shutdown callbacks, last registered first. Tasks, objects and callbacks are moved
// into locals before they die, so a destructor that calls back into the engine finds emptied
// lists. The engine leaves the live list at the very end.
Engine::~Engine() {
    shuttingDown_ = true;
    auto& d = *impl_;
    // OnDestroy for everything still alive, while Current() still names this engine.
    for (auto& root : std::vector(d.roots)) {
        if (!root->destroyed_) root->MarkDestroyedTree();
        NotifyTree(root.get());
    }
    for (auto& o : std::vector(d.pendingObjects)) NotifyTree(o.get());
    for (Component* c : std::vector(d.pendingComponents)) {
        if (c->destroyNotified_ || !c->awoken_) continue;
        c->destroyNotified_ = true;
        Guarded("OnDestroy", c, [&] { c->OnDestroy(); });
    }
    // Coroutine frames first: their locals may refer to objects.
    {
        auto tasks = std::move(d.tasks);
        d.tasks.clear();
        tasks.clear();
    }
    d.invocations.clear();
    d.asyncLoads.clear();
    {
        std::lock_guard lock(d.messageMutex);
        d.messages.clear();
    }
    d.pumps.clear();
    auto roots = std::move(d.roots);
    d.roots.clear();
    auto pending = std::move(d.pendingObjects);
    d.pendingObjects.clear();
    d.pendingComponents.clear();
    d.pendingStart.clear();
    d.components.clear();
    struct Detach {
        // Objects that outlive the engine (someone kept a shared pointer) must
        // not reach back into it.
        static void Run(GameObject* o) {
            // With engine_ null, ~Component skips ForgetComponent; the lists that call would clean
            // have been emptied already.
            o->engine_ = nullptr;
            for (auto& child : o->children_) Run(child.get());
        }
    };
    for (auto* list : {&roots, &pending})
        for (auto& o : *list) Detach::Run(o.get());
    roots.clear();
    pending.clear();
    auto shutdown = std::move(d.shutdown);
    for (auto it = shutdown.rbegin(); it != shutdown.rend(); ++it) {
        try {
            if (*it) (*it)();
        } catch (...) {
            Log::Error("Exception in engine shutdown callback: " + DescribeCurrentException());
        }
    }
    // Whatever the callbacks created goes the same way.
    for (auto& o : d.roots) Detach::Run(o.get());
    for (auto& o : d.pendingObjects) Detach::Run(o.get());
    d.roots.clear();
    d.pendingObjects.clear();
    std::lock_guard lock(LiveMutex());
    std::erase(LiveEngines(), this);
}

Engine& Engine::Current() {
    Engine* e = TryCurrent();
    if (!e) throw std::logic_error("no engine is running");
    return *e;
}

Engine* Engine::TryCurrent() {
    std::lock_guard lock(LiveMutex());
    auto& live = LiveEngines();
    return live.empty() ? nullptr : live.back();
}

// ---- frame loop ----

void Engine::Tick(double dt) {
    // A manual clock moves first, so NowCountingSuspend() in StepFrame already includes this
    // frame's dt. With another clock, dt is taken as given.
    if (auto* manual = dynamic_cast<ManualClock*>(config_.clock.get())) manual->Advance(dt);
    StepFrame(dt);
    impl_->lastClockNow = config_.clock->Now();
}

void Engine::TickRealtime() {
    double now = config_.clock->Now();
    double dt = std::max(0.0, now - impl_->lastClockNow);
    impl_->lastClockNow = now;
    StepFrame(dt);
}

// Tests `until` before each frame. A frame rate of 0 or less counts as 60. The sleep runs to start
// + interval, so at 60 a frame that took 10 ms sleeps about 6.7 ms more, and an overlong one does
// not sleep.
void Engine::Run(const std::function<bool()>& until) {
    auto* manual = dynamic_cast<ManualClock*>(config_.clock.get());
    while (!quitRequested_ && !(until && until())) {
        double interval = 1.0 / (targetFrameRate_ > 0 ? targetFrameRate_ : 60);
        if (manual) {
            Tick(interval);
            continue;
        }
        auto start = std::chrono::steady_clock::now();
        TickRealtime();
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  std::chrono::duration<double>(interval)));
    }
}

// Tests the condition before each frame and once after the last, so with maxFrames 3 a result
// reached in the third frame still counts. An empty condition runs all the frames and gives false.
bool Engine::TickUntil(const std::function<bool()>& condition, int maxFrames, double dt) {
    for (int i = 0; i < maxFrames; ++i) {
        if (condition && condition()) return true;
        Tick(dt);
    }
    return condition && condition();
}

void Engine::StepFrame(double dt) {
    auto& d = *impl_;
    // The steps walk and clear shared lists, so a frame inside a frame would change them under the
    // outer one.
    if (d.inFrame) throw std::logic_error("Engine::Tick called from inside a frame");
    d.inFrame = true;
    struct Leave {
        bool& flag;
        ~Leave() { flag = false; }
    } leave{d.inFrame};

    time_.unscaledDeltaTime = static_cast<float>(dt);
    // With dt 0.02 and timeScale 0.5, unscaledDeltaTime is 0.02, deltaTime is 0.01 and time grows
    // by 0.01. At timeScale 0 game time stands still, and invocations not yet due keep waiting.
    time_.deltaTime = static_cast<float>(dt * time_.timeScale);
    time_.time += dt * time_.timeScale;
    // Real time goes on while the device sleeps (a server clock rests on it); the
    // frame's step does not, or the first frame after a suspend would be hours long.
    time_.realtime = config_.clock->NowCountingSuspend() - d.realtimeOrigin;
    ++time_.frameCount;

    // The order matters: pumps and messages act before the component hooks of the same frame;
    // Start precedes Update, so a component can get both in one frame; Compact comes last, once
    // the flushes have left their null slots.
    RunPumps();
    DeliverMessages();
    RunStarts();
    RunUpdates();
    RunTasks();
    RunInvocations();
    FlushDestroyed();
    RunAsyncLoads();
    Compact();
}

// Walks a copy of the ids and looks each one up again: a pump removed by an earlier one is
// skipped, and one added now first runs next frame.
void Engine::RunPumps() {
    auto& d = *impl_;
    std::vector<PumpId> ids;
    for (auto& [id, fn] : d.pumps) ids.push_back(id);
    for (PumpId id : ids) {
        auto it = d.pumps.find(id);
        if (it == d.pumps.end() || !it->second) continue;
        auto fn = it->second;  // the pump may remove itself
        try {
            fn();
        } catch (...) {
            Log::Error("Exception in frame-start pump: " + DescribeCurrentException());
        }
    }
}

// Takes the whole queue under the lock and delivers without it, so a handler may post again; that
// message waits for the next frame. The receiver is the first live component that has the method;
// if none does, the components are offered the call in turn until one takes it.
void Engine::DeliverMessages() {
    auto& d = *impl_;
    std::vector<Impl::Message> batch;
    {
        std::lock_guard lock(d.messageMutex);
        batch.swap(d.messages);
    }
    for (auto& m : batch) {
        GameObject* target = Find(m.object);
        if (!target) {
            Log::Error("Native message '" + m.method + "': no active object named '" + m.object +
                       "'");
            continue;
        }
        std::optional<std::string> payload(std::move(m.payload));
        Component* receiver = nullptr;
        for (auto& c : target->components())
            if (!c->destroyed() && c->HasMethod(m.method)) {
                receiver = c.get();
                break;
            }
        bool delivered = false;
        if (receiver) {
            // Set before the call, so a handler that throws is logged as an exception and not also
            // as a missing method.
            delivered = true;
            Guarded("native message '" + m.method + "'", receiver,
                    [&] { receiver->CallMethod(m.method, payload); });
        } else {
            // A component may answer through a CallMethod override alone.
            for (size_t i = 0; i < target->components().size() && !delivered; ++i) {
                Component* c = target->components()[i].get();
                if (c->destroyed()) continue;
                Guarded("native message '" + m.method + "'", c,
                        [&] { delivered = c->CallMethod(m.method, payload); });
            }
        }
        if (!delivered)
            Log::Error("Native message: object '" + m.object + "' has no method '" + m.method + "'",
                       target);
    }
}

// Components that are not ready stay queued ahead of newcomers: if A is inactive and B's Start
// adds C, the queue afterwards is A, C.
void Engine::RunStarts() {
    auto& d = *impl_;
    auto batch = std::move(d.pendingStart);
    d.pendingStart.clear();
    std::vector<Component*> waiting;  // not awoken or not active yet: start once they are
    for (Component* c : batch) {
        if (c->destroyed_ || c->started_) continue;
        if (!c->awoken_ || !c->owner_->activeInHierarchy()) {
            waiting.push_back(c);
            continue;
        }
        c->started_ = true;
        Guarded("Start", c, [&] { c->Start(); });
    }
    // Added during this step: their Start is next frame, after the waiting ones.
    d.pendingStart.insert(d.pendingStart.begin(), waiting.begin(), waiting.end());
}

void Engine::RunUpdates() {
    auto& d = *impl_;
    // The count is fixed up front, so components added by an Update wait for the next frame.
    // Indexing is needed because such an addition may reallocate the vector.
    size_t n = d.components.size();
    for (size_t i = 0; i < n; ++i) {
        Component* c = d.components[i];
        if (!c || !c->started_ || c->destroyed_ || !c->owner_->activeInHierarchy()) continue;
        Guarded("Update", c, [&] { c->Update(); });
    }
}

// Resumes each task whose wait is over, at most once a frame. Tasks started by a body lie beyond n
// and are first looked at next frame; one started in this frame's Update gets its first look now.
// taskLoops keeps StopTasks from erasing entries during the walk.
void Engine::RunTasks() {
    auto& d = *impl_;
    ++d.taskLoops;
    size_t n = d.tasks.size();
    for (size_t i = 0; i < n; ++i) {
        Impl::TaskEntry* e = d.tasks[i].get();
        if (e->stopped || e->task.Done()) continue;
        if (e->host && e->host->destroyed_) continue;  // ends with its host at the end of the frame
        bool ready = false;
        // Running from here: the wait check of a task awaiting an inner one runs the inner
        // body, which may stop this task (its frame must outlive the check).
        e->running = true;
        try {
            ready = e->task.Ready();
        } catch (...) {
            e->running = false;
            Log::Error("Exception in the wait of frame task" +
                       (e->host ? " of " + Where(e->host) : std::string()) + ": " +
                       DescribeCurrentException());
            e->stopped = true;
            // The local destroys the coroutine frame at the end of this block. stopped is set
            // first, so a StopTasks call from the dying locals passes over this entry.
            auto dead = std::move(e->task);
            continue;
        }
        if (e->stopped || !ready) {
            e->running = false;
            if (e->stopped) auto dead = std::move(e->task);
            continue;
        }
        e->task.Resume();  // the body's exceptions are logged by the task itself
        e->running = false;
        if (e->stopped) auto dead = std::move(e->task);
    }
    --d.taskLoops;
}

void Engine::RunInvocations() {
    auto& d = *impl_;
    // Covers rounding in summed frame steps: a call due at 2.5 still runs in a frame whose time
    // came out as 2.499995.
    double now = time_.time + kTimeSlack;
    std::vector<std::shared_ptr<Impl::Invocation>> due;
    // Due calls leave the list before the first one runs, so methods may schedule freely. An
    // Invoke of 0 seconds made here waits for the next frame, which keeps a method that
    // reschedules itself from looping forever.
    std::erase_if(d.invocations, [&](const std::shared_ptr<Impl::Invocation>& inv) {
        if (inv->due > now) return false;
        due.push_back(inv);
        return true;
    });
    // After a long frame several calls may be due: one due at 1.2 runs before one due at 1.5 even
    // if it was scheduled later. Equal times keep their scheduling order.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
    for (auto& inv : due) {
        if (inv->cancelled || inv->target->destroyed_) continue;
        Component* c = inv->target;
        bool found = true;
        Guarded("invocation of '" + inv->method + "'", c,
                [&] { found = c->CallMethod(inv->method, std::nullopt); });
        if (!found)
            Log::Error("Trying to Invoke method: " + c->TypeName() + "." + inv->method +
                           " couldn't be called.",
                       c->gameObject());
    }
}

// `keep` holds the object for the length of the walk. Both loops index and test the size again
// each time, since OnDestroy may add components or children while they run.
void Engine::NotifyTree(GameObject* o) {
    auto keep = o->shared_from_this();
    // Pre-order; each component at most once, and only awoken ones (the others never ran).
    for (size_t i = 0; i < o->components_.size(); ++i) {
        Component* c = o->components_[i].get();
        if (c->destroyNotified_) continue;
        c->destroyNotified_ = true;
        if (c->awoken_) Guarded("OnDestroy", c, [&] { c->OnDestroy(); });
    }
    for (size_t i = 0; i < o->children_.size(); ++i) {
        auto child = o->children_[i];
        NotifyTree(child.get());
    }
}

// Carries out what Destroy marked, in rounds: first OnDestroy for components and whole trees,
// while they are still linked, then unlinking and freeing. What an OnDestroy destroys lands in the
// emptied lists and is taken by the next round. After 64 rounds it logs an error and leaves the
// rest queued.
void Engine::FlushDestroyed() {
    auto& d = *impl_;
    for (int round = 0; round < kMaxDestroyRounds; ++round) {
        if (d.pendingObjects.empty() && d.pendingComponents.empty()) return;
        auto comps = std::move(d.pendingComponents);
        d.pendingComponents.clear();
        auto objs = std::move(d.pendingObjects);
        d.pendingObjects.clear();

        for (Component* c : comps) {
            if (c->destroyNotified_) continue;
            c->destroyNotified_ = true;
            if (c->awoken_) Guarded("OnDestroy", c, [&] { c->OnDestroy(); });
        }
        for (auto& o : objs) NotifyTree(o.get());

        // Components go before the objects, which objs still keeps alive, so the owner pointer can
        // be followed here.
        for (Component* c : comps) {
            GameObject* owner = c->owner_;
            auto& list = owner->components_;
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->get() == c) {
                    auto dead = std::move(*it);
                    list.erase(it);
                    break;  // `dead` goes here
                }
            }
        }
        for (auto& o : objs) {
            if (GameObject* parent = o->parent_) {
                std::erase_if(parent->children_,
                              [&](const std::shared_ptr<GameObject>& ch) { return ch == o; });
                o->parent_ = nullptr;
            } else {
                TakeRoot(o.get());
            }
        }
        objs.clear();
    }
    Log::Error("Destroying objects did not settle: OnDestroy keeps destroying more");
}

void Engine::RunAsyncLoads() {
    auto& d = *impl_;
    if (d.asyncLoads.empty()) return;
    std::vector<Impl::AsyncLoad> due;
    std::erase_if(d.asyncLoads, [&](const Impl::AsyncLoad& l) {
        if (l.frame > time_.frameCount) return false;
        due.push_back(l);
        return true;
    });
    for (auto& l : due) {
        try {
            LoadScene(l.name);
        } catch (...) {
            Log::Error("Loading scene '" + l.name + "' failed: " + DescribeCurrentException());
        }
        // Set after a failed load too; a caller waiting on isDone would otherwise wait forever.
        l.op->progress = 1;
        l.op->isDone = true;
    }
    // The replaced scene is gone by the time the handle says done.
    FlushDestroyed();
}

// Nothing walks the component list at this point, so its slots may shift. Task entries are erased
// only when no walk over them is open.
void Engine::Compact() {
    auto& d = *impl_;
    if (d.componentsDirty) {
        std::erase(d.components, nullptr);
        d.componentsDirty = false;
    }
    if (d.taskLoops == 0) {
        std::erase_if(d.tasks, [](const std::unique_ptr<Impl::TaskEntry>& e) {
            return e->stopped || e->task.Done();
        });
    }
}

// ---- application ----

void Engine::Quit(int exitCode) {
    quitRequested_ = true;
    exitCode_ = exitCode;
}

// The distribution includes both ends, hence maxExclusive - 1: RandomRange(0, 3) gives 0, 1 or 2.
// An empty or reversed range returns minInclusive without drawing a number.
int Engine::RandomRange(int minInclusive, int maxExclusive) {
    if (maxExclusive <= minInclusive) return minInclusive;
    std::uniform_int_distribution<int> dist(minInclusive, maxExclusive - 1);
    return dist(impl_->rng);
}

void Engine::SetRandomSeed(uint64_t seed) {
    impl_->rng.seed(seed);
}

// ---- scene ----

void Engine::AddRoot(std::shared_ptr<GameObject> object) {
    impl_->roots.push_back(std::move(object));
}

std::shared_ptr<GameObject> Engine::TakeRoot(GameObject* object) {
    auto& roots = impl_->roots;
    for (auto it = roots.begin(); it != roots.end(); ++it) {
        if (it->get() == object) {
            auto taken = std::move(*it);
            roots.erase(it);
            return taken;
        }
    }
    return nullptr;
}

GameObject* Engine::CreateObject(std::string name, GameObject* parent) {
    std::shared_ptr<GameObject> object(new GameObject(*this, std::move(name)));
    GameObject* raw = object.get();
    if (parent) {
        raw->parent_ = parent;
        // A child made under a destroyed parent starts out destroyed and is not queued itself; it
        // goes with the parent.
        if (parent->destroyed_) raw->destroyed_ = true;
        parent->children_.push_back(std::move(object));
    } else {
        AddRoot(std::move(object));
    }
    return raw;
}

namespace {

// Depth first, an object before its children. An inactive or destroyed object hides its whole
// subtree.
GameObject* FindActive(const GameObject* o, std::string_view name) {
    if (o->destroyed() || !o->activeSelf()) return nullptr;
    if (o->name() == name) return const_cast<GameObject*>(o);
    for (const auto& child : o->children())
        if (auto* hit = FindActive(child.get(), name)) return hit;
    return nullptr;
}

}  // namespace

// Without a slash, the name is searched in whole trees, root by root. With one, "/Root/Child"
// splits into rootName "Root" and rest "Child", while "/Root" leaves rest empty, which means the
// root itself. Roots that share a name are tried in turn until one has an active hit.
GameObject* Engine::Find(std::string_view name) const {
    if (name.find('/') != std::string_view::npos) {
        // "Root/Child" (or "/Root/Child"): a path from a root object.
        if (name.front() == '/') name.remove_prefix(1);
        size_t slash = name.find('/');
        std::string_view rootName = name.substr(0, slash);
        std::string_view rest = slash == std::string_view::npos ? "" : name.substr(slash + 1);
        for (const auto& root : impl_->roots) {
            if (root->destroyed() || root->name() != rootName) continue;
            GameObject* hit = root->FindChild(rest);
            if (hit && hit->activeInHierarchy()) return hit;
        }
        return nullptr;
    }
    for (const auto& root : impl_->roots)
        if (auto* hit = FindActive(root.get(), name)) return hit;
    return nullptr;
}

std::vector<GameObject*> Engine::Roots() const {
    std::vector<GameObject*> out;
    for (const auto& root : impl_->roots)
        if (!root->destroyed()) out.push_back(root.get());
    return out;
}

// Marks the tree at once, so Find and Roots stop returning it, but the shared pointer in the queue
// keeps it alive until the flush. A second Destroy finds the mark and does nothing.
void Engine::Destroy(GameObject* object) {
    if (!object || object->destroyed_) return;
    object->MarkDestroyedTree();
    impl_->pendingObjects.push_back(object->shared_from_this());
}

void Engine::Destroy(Component* component) {
    if (!component || component->destroyed_) return;
    component->destroyed_ = true;
    impl_->pendingComponents.push_back(component);
}

// Creates the objects and components without running Awake. `built` pairs each component with a
// pointer into the template's fields, so tmpl must stay in place until Instantiate has applied
// them. A component that cannot be created is logged and left out, and the rest of the tree is
// still built.
GameObject* Engine::Build(const ObjectTemplate& tmpl, GameObject* parent,
                          std::vector<std::pair<Component*, const FieldMap*>>& built) {
    GameObject* object = CreateObject(tmpl.name, parent);
    object->active_ = tmpl.active;
    for (const auto& ct : tmpl.components) {
        std::unique_ptr<Component> c;
        try {
            c = ComponentRegistry::Create(ct.type);
        } catch (...) {
            Log::Error("Creating component '" + ct.type + "' on '" + object->Path() +
                           "' failed: " + DescribeCurrentException(),
                       object);
            continue;
        }
        if (!c) {
            Log::Error(
                "Unknown component type '" + ct.type + "' on object '" + object->Path() + "'",
                object);
            continue;
        }
        Component* raw = object->AttachUnawoken(std::move(c), ct.type);
        built.emplace_back(raw, &ct.fields);
    }
    for (const auto& child : tmpl.children) Build(child, object, built);
    return object;
}

GameObject* Engine::Instantiate(const ObjectTemplate& tmpl, GameObject* parent) {
    std::vector<std::pair<Component*, const FieldMap*>> built;
    GameObject* root = Build(tmpl, parent, built);
    // Fields after the whole tree exists, so object references resolve; Awake after all fields.
    for (auto& entry : built) {
        Component* c = entry.first;
        const FieldMap* fields = entry.second;
        if (c->destroyed_) continue;
        Guarded("ApplyFields", c, [&] { c->ApplyFields(*fields, root); });
    }
    root->AwakenTree();
    return root;
}

void Engine::RegisterScene(std::string name, std::function<void(Engine&)> build,
                           const void* owner) {
    impl_->scenes[std::move(name)] = {std::move(build), owner};
}

void Engine::UnregisterScenes(const void* owner) {
    // A null owner would match the scenes registered without one, templates included, so it
    // removes nothing.
    if (!owner) return;
    std::erase_if(impl_->scenes, [owner](const auto& entry) { return entry.second.owner == owner; });
}

void Engine::RegisterSceneTemplate(std::string name, ObjectTemplate root) {
    impl_->scenes[std::move(name)] = {[root = std::move(root)](Engine& e) { e.Instantiate(root); },
                                      nullptr};
}

bool Engine::HasScene(std::string_view name) const {
    return impl_->scenes.find(name) != impl_->scenes.end();
}

// An unknown name throws before anything is destroyed, so the current scene stays. Old roots are
// only marked here and go at the next flush; until then they exist beside the new scene's objects.
void Engine::LoadScene(std::string_view name) {
    auto it = impl_->scenes.find(name);
    if (it == impl_->scenes.end())
        throw std::runtime_error("Scene '" + std::string(name) + "' is not known");
    auto build = it->second.build;  // the builder may register scenes
    for (GameObject* root : Roots())
        if (!root->survivesSceneLoad()) Destroy(root);
    activeScene_ = std::string(name);
    if (build) build(*this);
}

// A call in frame 10 stores 11, and the load runs near the end of frame 11, so the caller holds
// the handle for a while before isDone is set.
std::shared_ptr<AsyncOperation> Engine::LoadSceneAsync(std::string name) {
    if (!HasScene(name)) throw std::runtime_error("Scene '" + name + "' is not known");
    auto op = std::make_shared<AsyncOperation>();
    impl_->asyncLoads.push_back({std::move(name), time_.frameCount + 1, op});
    return op;
}

// ---- native messages ----

void Engine::PostMessage(std::string object, std::string method, std::string payload) {
    // Another thread may be posting while DeliverMessages swaps the queue out; the lock covers
    // just the append.
    std::lock_guard lock(impl_->messageMutex);
    impl_->messages.push_back({std::move(object), std::move(method), std::move(payload)});
}

bool Engine::PostToCurrent(std::string object, std::string method, std::string payload) {
    // Held through the post: the engine's destructor needs this lock to leave the list, so the
    // engine cannot be freed in between.
    std::lock_guard lock(LiveMutex());
    auto& live = LiveEngines();
    if (live.empty()) return false;
    live.back()->PostMessage(std::move(object), std::move(method), std::move(payload));
    return true;
}

// ---- hooks ----

Engine::PumpId Engine::AddFrameStartPump(std::function<void()> pump) {
    PumpId id = impl_->nextPumpId++;
    impl_->pumps.emplace(id, std::move(pump));
    return id;
}

void Engine::RemoveFrameStartPump(PumpId id) {
    impl_->pumps.erase(id);
}

void Engine::OnShutdown(std::function<void()> fn) {
    if (fn) impl_->shutdown.push_back(std::move(fn));
}

// ---- internal ----

void Engine::ScheduleInvoke(Component* c, std::string method, float seconds) {
    if (!c) return;
    auto inv = std::make_shared<Impl::Invocation>();
    inv->target = c;
    inv->method = std::move(method);
    // A negative delay counts as 0. Called from Update, a delay of 0 runs later in the same frame,
    // because RunInvocations comes after RunUpdates.
    inv->due = time_.time + std::max(0.0, static_cast<double>(seconds));
    inv->seq = impl_->nextInvokeSeq++;
    impl_->invocations.push_back(std::move(inv));
}

void Engine::CancelInvokes(Component* c) {
    std::erase_if(impl_->invocations, [&](const std::shared_ptr<Impl::Invocation>& inv) {
        if (inv->target != c) return false;
        inv->cancelled = true;
        return true;
    });
}

void Engine::AddTask(Component* host, FrameTask task) {
    if (task.Done()) return;
    if (host && host->destroyed_) return;  // the task goes with its host right away
    if (host) task.SetName(Where(host));
    auto entry = std::make_unique<Impl::TaskEntry>();
    entry->host = host;
    entry->task = std::move(task);
    impl_->tasks.push_back(std::move(entry));
}

void Engine::StopTasks(Component* host) {
    auto& d = *impl_;
    auto& tasks = d.tasks;
    // Index loop, and no erasing until the outermost walk ends: destroying a frame
    // runs its locals' destructors, which may start or stop tasks.
    ++d.taskLoops;
    for (size_t i = 0; i < tasks.size(); ++i) {
        Impl::TaskEntry* e = tasks[i].get();
        if (e->host != host || e->stopped) continue;
        e->stopped = true;
        if (!e->running) auto dead = std::move(e->task);  // a running one goes when it suspends
    }
    // Entries stay while an outer walk is open, here or in RunTasks; Compact then drops them at
    // the end of the frame.
    if (--d.taskLoops == 0)
        std::erase_if(tasks, [](const std::unique_ptr<Impl::TaskEntry>& e) {
            return e->stopped && !e->running;
        });
}

void Engine::RegisterNewComponent(Component* c) {
    impl_->components.push_back(c);
    impl_->pendingStart.push_back(c);
}

// Called by ~Component while its object still has an engine. The slot is nulled rather than
// erased, so an index walk over the components neither skips nor repeats one; Compact closes the
// gap later.
void Engine::ForgetComponent(Component* c) {
    auto& d = *impl_;
    for (auto& slot : d.components)
        if (slot == c) {
            slot = nullptr;
            d.componentsDirty = true;
        }
    std::erase(d.pendingStart, c);
    std::erase(d.pendingComponents, c);
    CancelInvokes(c);
    StopTasks(c);
}

}  // namespace plat::engine
