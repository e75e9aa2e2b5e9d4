// The headless engine: one main loop, scene objects, frame tasks, messages,
// time, application settings and preferences.
//
// Tick order (documented, tests rely on it):
//   1. advance time (game time by dt * timeScale, frameCount + 1; real time to the
//      clock's time counting suspend, see Clock::NowCountingSuspend)
//   2. deliver finished web requests (frame-start pumps, see AddFrameStartPump)
//   3. deliver queued native messages, in arrival order
//   4. first-frame hooks (Start) of components added before this frame
//   5. per-frame hooks (Update), in creation order
//   6. resume frame tasks whose wait has ended, in start order
//   7. run due delayed invocations, in due-time then request order
//   8. destroy what was marked for destruction (OnDestroy, then removal)
// Hooks, tasks, messages and invocations that throw are logged at error level
// and end only that call; the loop goes on.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/engine/Clock.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/ObjectTemplate.h"
#include "platform/engine/Preferences.h"

namespace plat::engine {

struct EngineConfig {
    std::string persistentDataPath;  // writable data directory (no trailing "/")
    // Package directory: a plain folder, or "jar:file://<package>!/assets".
    std::string streamingAssetsPath;
    std::string dataPath;  // the installed package file (log lines only)
    std::string appVersion = "1.0.0";
    std::unique_ptr<Clock> clock;  // default: a ManualClock
};

// The settings of an app whose package is a zip file on this machine (the desktop
// hosts): its data directory, the package URL into the file, its version, the real clock.
EngineConfig PackageFileConfig(const std::string& packageFile, const std::string& dataDir,
                               std::string appVersion);

struct TimeState {
    double time = 0;      // game time, scaled
    double realtime = 0;  // real time since start, the device's suspend included
    float deltaTime = 0;  // scaled frame time
    float unscaledDeltaTime = 0;
    float timeScale = 1;
    int64_t frameCount = 0;
};

// Handle of a background scene load; done after the frame it completes in.
struct AsyncOperation {
    bool isDone = false;
    float progress = 0;
};

class Engine {
  public:
    explicit Engine(EngineConfig config = {});
    // Runs OnDestroy of every live component, ends every frame task, drops the
    // objects, invocations, messages and pumps, then runs the OnShutdown
    // callbacks (latest first); Current() names this engine until the end.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The engine of this process (the most recently created live one).
    // Current() throws std::logic_error when there is none.
    static Engine& Current();
    static Engine* TryCurrent();

    // ---- frame loop ----
    // One frame with a manual time step (the clock, if manual, is advanced by dt).
    // Calling it from inside a frame (a hook, task, message) throws std::logic_error.
    void Tick(double dt);
    // One frame with the time step read from the clock.
    void TickRealtime();
    // Runs frames at the target frame rate until Quit() or `until` holds. On a
    // real clock it sleeps out each frame; on a ManualClock it advances the clock
    // by one frame interval per frame and does not sleep.
    void Run(const std::function<bool()>& until = {});
    // Runs up to `maxFrames` frames of `dt` until `condition` holds; true if it did.
    bool TickUntil(const std::function<bool()>& condition, int maxFrames, double dt = 1.0 / 70);

    // ---- time ----
    const TimeState& time() const { return time_; }
    float Time() const { return static_cast<float>(time_.time); }
    float RealtimeSinceStartup() const { return static_cast<float>(time_.realtime); }
    float DeltaTime() const { return time_.deltaTime; }
    int64_t FrameCount() const { return time_.frameCount; }
    void SetTimeScale(float scale) { time_.timeScale = scale; }

    // ---- application ----
    const std::string& appVersion() const { return config_.appVersion; }
    const std::string& persistentDataPath() const { return config_.persistentDataPath; }
    const std::string& streamingAssetsPath() const { return config_.streamingAssetsPath; }
    const std::string& dataPath() const { return config_.dataPath; }
    int targetFrameRate() const { return targetFrameRate_; }
    void SetTargetFrameRate(int fps) { targetFrameRate_ = fps; }
    bool runInBackground() const { return runInBackground_; }
    void SetRunInBackground(bool v) { runInBackground_ = v; }
    static constexpr int kNeverSleep = -1;
    int sleepTimeout() const { return sleepTimeout_; }
    void SetSleepTimeout(int v) { sleepTimeout_ = v; }
    bool performanceReporting() const { return performanceReporting_; }
    void SetPerformanceReporting(bool enabled) { performanceReporting_ = enabled; }
    void Quit(int exitCode = 0);
    bool quitRequested() const { return quitRequested_; }
    int exitCode() const { return exitCode_; }

    Preferences& preferences() { return *prefs_; }

    // Uniform random integer in [minInclusive, maxExclusive).
    int RandomRange(int minInclusive, int maxExclusive);
    void SetRandomSeed(uint64_t seed);

    // ---- scene ----
    GameObject* CreateObject(std::string name, GameObject* parent = nullptr);
    // Active object by name anywhere in the scene, nullptr when none.
    GameObject* Find(std::string_view name) const;
    std::vector<GameObject*> Roots() const;
    void Destroy(GameObject* object);
    void Destroy(Component* component);
    // Builds a copy of the template under `parent` (scene root when nullptr).
    // Unknown component types are logged at error level and left out.
    GameObject* Instantiate(const ObjectTemplate& tmpl, GameObject* parent = nullptr);

    // Scenes by name: a builder registered here, or a scene asset made known by a bundle.
    // `owner` (optional) tags the registration so that its owner can withdraw it.
    void RegisterScene(std::string name, std::function<void(Engine&)> build,
                       const void* owner = nullptr);
    // Withdraws the scenes `owner` registered and still holds (a later
    // registration of the same name by someone else stays).
    void UnregisterScenes(const void* owner);
    void RegisterSceneTemplate(std::string name, ObjectTemplate root);
    bool HasScene(std::string_view name) const;
    // Replaces the loaded scenes: every root object not marked to survive is
    // destroyed, then the scene is built. Throws std::runtime_error for an unknown name.
    void LoadScene(std::string_view name);
    // Loads at the end of the next frame; the handle reports when it is done.
    std::shared_ptr<AsyncOperation> LoadSceneAsync(std::string name);
    const std::string& activeSceneName() const { return activeScene_; }

    // ---- native messages ----
    // Thread-safe. Delivered in step 3 of a later Tick to the method `method` of
    // the first component of the active object `object` that has it (HasMethod, or
    // failing that the first whose CallMethod accepts it). Unknown object or
    // method: one error log line, nothing else.
    void PostMessage(std::string object, std::string method, std::string payload);
    // PostMessage on the current engine from any thread, under the lock that an
    // engine's destruction takes to leave the live list: the post finds a whole
    // engine or none, never one being freed. False (nothing posted) when none runs.
    static bool PostToCurrent(std::string object, std::string method, std::string payload);

    // ---- hooks for platform pieces ----
    // Runs in step 2 of every Tick (the HTTP client delivers completions here).
    using PumpId = int;
    PumpId AddFrameStartPump(std::function<void()> pump);
    void RemoveFrameStartPump(PumpId id);
    // Runs when the engine is destroyed (platform pieces drop their state).
    void OnShutdown(std::function<void()> fn);
    // True from the start of the destructor: what it ends (tasks, components) is
    // ended by the shutdown, not by a scene change or a script.
    bool shuttingDown() const { return shuttingDown_; }

    // Internal, used by Component and GameObject.
    void ScheduleInvoke(Component* c, std::string method, float seconds);
    void CancelInvokes(Component* c);
    void AddTask(Component* host, FrameTask task);
    void StopTasks(Component* host);
    void RegisterNewComponent(Component* c);
    void ForgetComponent(Component* c);

  private:
    friend class GameObject;
    void StepFrame(double dt);
    void RunPumps();
    void DeliverMessages();
    void RunStarts();
    void RunUpdates();
    void RunTasks();
    void RunInvocations();
    void FlushDestroyed();
    void NotifyTree(GameObject* object);
    void RunAsyncLoads();
    void Compact();
    void AddRoot(std::shared_ptr<GameObject> object);
    std::shared_ptr<GameObject> TakeRoot(GameObject* object);
    GameObject* Build(const ObjectTemplate& tmpl, GameObject* parent,
                      std::vector<std::pair<Component*, const FieldMap*>>& built);

    struct Impl;
    EngineConfig config_;
    TimeState time_;
    int targetFrameRate_ = 30;
    bool runInBackground_ = false;
    int sleepTimeout_ = 0;
    bool performanceReporting_ = true;
    bool quitRequested_ = false;
    bool shuttingDown_ = false;
    int exitCode_ = 0;
    std::string activeScene_;
    std::unique_ptr<Preferences> prefs_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace plat::engine
