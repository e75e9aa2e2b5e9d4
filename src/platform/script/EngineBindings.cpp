// What every script sees of the engine: objects, components, time, the
// application, preferences and the log (Shell.Engine, Shell.Time, ...).
#include <lua.hpp>

#include <utility>

#include "platform/engine/Engine.h"
#include "platform/engine/FrameTask.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/script/Binder.h"
#include "platform/script/LuaCore.h"
#include "platform/script/ScriptError.h"

namespace plat::script::detail {

namespace {

using engine::Component;
using engine::Engine;
using engine::GameObject;

// A script coroutine run as a frame task. It yields nothing (next frame), a
// number of seconds (game time), or a function that is polled once per frame
// until it returns true.
class ScriptThread {
public:
    // Tells RunScriptCoroutine what to wait for before the next Resume; Done also covers a script
    // error and a yielded value of the wrong type.
    enum class Step { Done, Frame, Seconds, Until };

    // Takes the function and its `nargs` arguments from the top of `from` (the
    // stack of the script that starts it: the main one or a coroutine's).
    ScriptThread(std::shared_ptr<LuaCore> core, std::string module, lua_State* from, int nargs)
        : core_(std::move(core)), module_(std::move(module)), nargs_(nargs) {
        // lua_newthread pushes the new thread above the function and its arguments, and Ref pops
        // it again. That leaves the 1 + nargs values on top for lua_xmove. The registry reference
        // keeps the thread from being collected while C++ holds the bare pointer.
        thread_ = lua_newthread(from);
        threadRef_ = core_->Ref(from);
        lua_xmove(from, thread_, 1 + nargs);
    }
    ~ScriptThread() {
        // Unref works on the Lua state, so it is done on the main thread alone; elsewhere the
        // registry slot stays taken until the state closes.
        if (core_->OnMainThread()) core_->Unref(threadRef_);
    }
    // A copy would release the same registry slot a second time.
    ScriptThread(const ScriptThread&) = delete;
    ScriptThread& operator=(const ScriptThread&) = delete;

    // Runs the script up to its next yield or its end and turns the first yielded value into a
    // Step. For Seconds and Until the detail is left in seconds_ or until_, to be read before the
    // next Resume.
    Step Resume() {
        int nres = 0;
        int st;
        {
            // Counts this run as an engine call, so the instruction budget starts afresh at each
            // resume that is not nested in another call. The inner block closes the scope before
            // the yielded values are looked at.
            LuaCore::CallScope scope(*core_);
            // The arguments belong to the first resume: with nargs_ at 2 it passes 2 and leaves 0,
            // so later resumes pass nothing and yield returns no values to the script.
            st = lua_resume(thread_, nullptr, std::exchange(nargs_, 0), &nres);
        }
        if (st == LUA_OK) return Step::Done;
        if (st != LUA_YIELD) {
            Fail();
            return Step::Done;
        }
        Step step = Step::Frame;
        if (nres > 0) {
            // Slot of the first yielded value: with 3 values on the stack and nres 2 it is slot 2.
            // Further values are ignored.
            int v = lua_gettop(thread_) - nres + 1;
            switch (lua_type(thread_, v)) {
                case LUA_TNIL:
                    break;
                case LUA_TNUMBER:
                    // lua_type is strict here, so the text "2" is not taken as a number and ends
                    // in the default case.
                    step = Step::Seconds;
                    seconds_ = static_cast<float>(lua_tonumber(thread_, v));
                    break;
                case LUA_TFUNCTION: {
                    step = Step::Until;
                    lua_State* L = core_->L;
                    // A copy is pushed because lua_xmove pops what it moves; the original has to
                    // stay for the lua_pop of nres values below. The function goes to the main
                    // state, where Poll later reads its result.
                    lua_pushvalue(thread_, v);
                    lua_xmove(thread_, L, 1);
                    ScriptStack s(L, lua_gettop(L), 1, "coroutine");
                    until_ = s.ToFunction(lua_gettop(L));
                    lua_pop(L, 1);
                    break;
                }
                default:
                    engine::Log::Error(
                        ScriptError(module_,
                                    std::string("a coroutine yielded a ") +
                                        luaL_typename(thread_, v) +
                                        "; yield nothing, seconds or a condition function",
                                    "", "coroutine")
                            .what());
                    // The script is not resumed after this, so code behind the bad yield does not
                    // run.
                    step = Step::Done;
            }
        }
        // Yielded values must be off the thread's stack before the next lua_resume.
        lua_pop(thread_, nres);
        return step;
    }

    float seconds() const { return seconds_; }
    bool failed() const { return failed_; }

    // The wait condition; a script error in it ends the coroutine.
    bool Poll() {
        // The frame makes one call without arguments and with one result, on each poll.
        CallFrame frame(until_);
        if (!frame.ok()) {
            // Returning true ends the wait, and the flag tells RunScriptCoroutine that it ended by
            // an error and not because the condition was met.
            failed_ = true;
            return true;
        }
        if (!frame.Run(0, 1)) {
            failed_ = true;
            return true;
        }
        // Lua's notion of truth applies: nil and false keep waiting, while 0 and empty text end
        // the wait.
        return lua_toboolean(core_->L, frame.ResultSlot()) != 0;
    }

private:
    // Reports an error that stopped the thread. A failed coroutine's stack is not unwound, so
    // luaL_traceback can still walk its frames, while the text is built on the main state.
    void Fail() {
        lua_State* L = core_->L;
        const char* msg = lua_tostring(thread_, -1);
        luaL_traceback(L, thread_, msg ? msg : "error object is not a string", 0);
        // SplitError returns copies, so the Lua string may be popped right after.
        auto [message, trace] = SplitError(lua_tostring(L, -1));
        lua_pop(L, 1);
        engine::Log::Error(ScriptError(module_, message, trace, "coroutine").what());
    }

    // Shared ownership keeps the Lua state open as long as this thread exists. Being the first
    // member it is destroyed last, after until_.
    std::shared_ptr<LuaCore> core_;
    std::string module_;
    lua_State* thread_ = nullptr;
    // A negative value means no reference, and Unref ignores it.
    int threadRef_ = -2;
    int nargs_ = 0;
    float seconds_ = 0;
    LuaFunction until_;
    bool failed_ = false;
};

// Drives one script coroutine from frame to frame. The unique_ptr is taken by value, so it lives
// in the coroutine frame and goes with it, whether the script ends or the task is destroyed while
// waiting.
engine::FrameTask RunScriptCoroutine(std::unique_ptr<ScriptThread> owned) {
    ScriptThread& thread = *owned;
    while (true) {
        switch (thread.Resume()) {
            case ScriptThread::Step::Done:
                co_return;
            case ScriptThread::Step::Frame:
                co_await engine::NextFrame{};
                break;
            case ScriptThread::Step::Seconds:
                co_await engine::WaitForSeconds{thread.seconds()};
                break;
            case ScriptThread::Step::Until:
                // Capturing by reference is sound because the ScriptThread belongs to this same
                // suspended frame.
                co_await engine::WaitUntil{[&thread] { return thread.Poll(); }};
                if (thread.failed()) co_return;
                break;
        }
    }
}

}  // namespace

// Fills the binder with classes first and then the named functions and properties. The callbacks
// ask for Engine::Current() at each call instead of holding an engine pointer, so they follow
// whichever engine is current.
void BindEngine(Binder& b, LuaCore& core) {
    b.Class<GameObject>("GameObject")
        .Property(
            "name", [](GameObject& g) { return g.name(); },
            [](GameObject& g, std::string n) { g.SetName(std::move(n)); })
        .Property("activeSelf", &GameObject::activeSelf)
        .Property("activeInHierarchy", &GameObject::activeInHierarchy)
        .Property("parent", &GameObject::parent)
        .Property("children",
                  [](GameObject& g) {
                      // Each read builds a new list, so a script that reparents children while
                      // looping walks a snapshot.
                      std::vector<GameObject*> out;
                      for (const auto& c : g.children()) out.push_back(c.get());
                      return out;
                  })
        .Method("SetActive", &GameObject::SetActive)
        .Method("SetParent", &GameObject::SetParent)
        .Method("FindChild", &GameObject::FindChild)
        .Method("Path", &GameObject::Path)
        .Method("AddComponent",
                [](GameObject& g, const std::string& type) {
                    return g.AddComponent(std::string_view(type));
                })
        .Method("GetComponent",
                [](GameObject& g, const std::string& type) {
                    return g.GetComponent(std::string_view(type));
                })
        .Method("DontDestroyOnLoad", &GameObject::DontDestroyOnLoad)
        .Method("Destroy", [](GameObject& g) { g.engine().Destroy(&g); });

    // Weak, so that the callback below does not keep the core alive. The core must already be held
    // by a shared_ptr, or the lock fails at each call.
    std::weak_ptr<LuaCore> weak = core.weak_from_this();
    b.Class<Component>("Component")
        .Property("gameObject", &Component::gameObject)
        .Property("typeName", [](Component& c) { return c.TypeName(); })
        .Method("CallMethod",
                [](Component& c, const std::string& method, std::optional<std::string> arg) {
                    return c.CallMethod(method, arg);
                })
        .Method("HasMethod",
                [](Component& c, const std::string& method) { return c.HasMethod(method); })
        .Method("Invoke", [](Component& c, std::string method,
                             float seconds) { c.Invoke(std::move(method), seconds); })
        .Method("CancelInvoke", &Component::CancelInvoke)
        .Method("StopAllCoroutines", &Component::StopAllCoroutines)
        .Method("Destroy", [](Component& c) { c.engine().Destroy(&c); });

    // component:StartCoroutine(fn, ...): the arguments go to fn's first run.
    b.AddMethod(typeid(Component), "StartCoroutine", -1, [weak](ScriptStack& s) -> int {
        auto core = weak.lock();
        Component* c = Convert<Component*>::Get(s, s.Arg(1));
        if (!core || !c) throw s.ArgError(s.Arg(1), "component");
        if (s.Type(s.Arg(2)) != ScriptType::Function) throw s.ArgError(s.Arg(2), "function");
        // The module of the function, not of the caller, is named in later error reports.
        std::string module = s.ToFunction(s.Arg(2)).module();
        lua_State* L = s.state();
        // Slot 1 is the component and slot 2 the function: for component:StartCoroutine(fn, 5, 7)
        // the count is 4, so nargs is 2.
        int nargs = s.ArgCount() - 2;
        // Copies the function and then its arguments to the top, nargs + 1 values in all, which is
        // the layout the ScriptThread constructor takes away.
        for (int i = 0; i <= nargs; ++i) lua_pushvalue(L, s.Arg(2 + i));
        // L is the state of the calling script, which may itself be a coroutine, since the copies
        // were pushed there.
        c->StartCoroutine(
            RunScriptCoroutine(std::make_unique<ScriptThread>(core, std::move(module), L, nargs)));
        return 0;
    });

    b.Function("Engine.Find", [](const std::string& name) { return Engine::Current().Find(name); })
        .Function("Engine.CreateObject",
                  [](std::string name, GameObject* parent) {
                      return Engine::Current().CreateObject(std::move(name), parent);
                  })
        .Function("Engine.Destroy",
                  [](GameObject* go) {
                      // A null object is dropped here and does not reach the engine.
                      if (go) Engine::Current().Destroy(go);
                  })
        .Function("Engine.Roots", [] { return Engine::Current().Roots(); })
        .Function("Engine.LoadScene",
                  [](const std::string& name) { Engine::Current().LoadScene(name); })
        .Function("Engine.HasScene",
                  [](const std::string& name) { return Engine::Current().HasScene(name); })
        .Property("Engine.activeSceneName", [] { return Engine::Current().activeSceneName(); })
        .Function("Engine.Quit",
                  [](std::optional<int> code) { Engine::Current().Quit(code.value_or(0)); })
        .Function("Engine.RandomRange",
                  [](int lo, int hi) { return Engine::Current().RandomRange(lo, hi); });

    // Among the Time entries timeScale alone is given a setter, which goes through SetTimeScale
    // and not straight to the field.
    b.Property("Time.time", [] { return Engine::Current().time().time; })
        .Property("Time.realtimeSinceStartup",
                  [] { return Engine::Current().RealtimeSinceStartup(); })
        .Property("Time.deltaTime", [] { return Engine::Current().DeltaTime(); })
        .Property("Time.unscaledDeltaTime",
                  [] { return Engine::Current().time().unscaledDeltaTime; })
        .Property("Time.frameCount", [] { return Engine::Current().FrameCount(); })
        .Property(
            "Time.timeScale", [] { return Engine::Current().time().timeScale; },
            [](float s) { Engine::Current().SetTimeScale(s); });

    b.Property("Application.persistentDataPath",
               [] { return Engine::Current().persistentDataPath(); })
        .Property("Application.streamingAssetsPath",
                  [] { return Engine::Current().streamingAssetsPath(); })
        .Property("Application.dataPath", [] { return Engine::Current().dataPath(); })
        .Property("Application.version", [] { return Engine::Current().appVersion(); })
        .Property(
            "Application.targetFrameRate", [] { return Engine::Current().targetFrameRate(); },
            [](int fps) { Engine::Current().SetTargetFrameRate(fps); })
        .Property(
            "Application.runInBackground", [] { return Engine::Current().runInBackground(); },
            [](bool v) { Engine::Current().SetRunInBackground(v); })
        .Property(
            "Application.sleepTimeout", [] { return Engine::Current().sleepTimeout(); },
            [](int v) { Engine::Current().SetSleepTimeout(v); })
        .Function("Application.Quit",
                  [](std::optional<int> code) { Engine::Current().Quit(code.value_or(0)); });

    // A fallback left out by the script becomes empty text for GetString and 0 for GetInt, so
    // HasKey is the way to tell a missing key from such a stored value.
    b.Function("Preferences.HasKey",
               [](const std::string& k) { return Engine::Current().preferences().HasKey(k); })
        .Function("Preferences.GetString",
                  [](const std::string& k, std::optional<std::string> fallback) {
                      return Engine::Current().preferences().GetString(k, fallback.value_or(""));
                  })
        .Function("Preferences.SetString",
                  [](const std::string& k, const std::string& v) {
                      Engine::Current().preferences().SetString(k, v);
                  })
        .Function("Preferences.GetInt",
                  [](const std::string& k, std::optional<int> fallback) {
                      return Engine::Current().preferences().GetInt(k, fallback.value_or(0));
                  })
        .Function("Preferences.SetInt",
                  [](const std::string& k, int v) { Engine::Current().preferences().SetInt(k, v); })
        .Function("Preferences.DeleteKey",
                  [](const std::string& k) { Engine::Current().preferences().DeleteKey(k); });

    // These write to the log whatever the core's quiet flag says; the native behind print checks
    // that flag first.
    b.Function("Log.Info", [](const std::string& m) { engine::Log::Info(m); })
        .Function("Log.Warning", [](const std::string& m) { engine::Log::Warning(m); })
        .Function("Log.Error", [](const std::string& m) { engine::Log::Error(m); });
}

}  // namespace plat::script::detail
