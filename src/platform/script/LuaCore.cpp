/*
 * Runs a Lua state under a memory cap and an instruction budget, and carries calls, objects and
 * errors between it and C++. The constructor opens the state; Start then runs the prelude and
 * keeps the functions it returns as registry references, so it must come before code that needs
 * them. Script calls into C++ pass through NativeTrampoline, and object handles find their
 * properties and methods along a chain of ClassInfo. C++ exceptions are caught and re-raised as
 * Lua errors once the C++ frames are gone. Work posted from other threads waits in a queue until
 * Drain runs it.
 */
#include "platform/script/LuaCore.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <stdexcept>

#include "platform/engine/Engine.h"
#include "platform/engine/GameObject.h"
#include "platform/engine/Log.h"
#include "platform/script/ModuleImage.h"
#include "platform/script/Prelude.h"
#include "platform/script/ScriptComponent.h"
#include "platform/script/ScriptError.h"

namespace plat::script::detail {

namespace {

// Marks the metatables of object handles, so a userdata of some other origin
// is never taken for one.
const char kBoxMarker = 0;

// Lua calls this for an error outside any protected call; returning would
// abort the process, so it leaves by exception instead.
int ThrowOnPanic(lua_State* L) {
    const char* msg = lua_tostring(L, -1);
    // Copied before the stack is cleared, as Lua may free the string once it is off the stack.
    std::string text = msg ? msg : "error object is not a string";
    lua_settop(L, 0);
    throw ScriptPanic("unprotected script error: " + text);
}

// Lua delivers one warning in pieces, with tocont set on all but the last. The pieces gather in
// the buffer and are logged as one line at the end.
void Warn(void* ud, const char* msg, int tocont) {
    auto* buffer = static_cast<std::string*>(ud);
    if (buffer->empty() && !tocont && msg[0] == '@') return;  // control message ("@on")
    buffer->append(msg);
    if (!tocont) {
        engine::Log::Warning(*buffer);
        buffer->clear();
    }
}

// Runs every kInstructionStep instructions of any coroutine (threads inherit
// the hook). Past the budget it raises an error, and from then on at every
// instruction, so no pcall in the script can swallow it: the call unwinds to
// the engine, which logs it.
void CountHook(lua_State* L, lua_Debug*) {
    // Lua copies the main thread's extra space into each new thread, so the pointer is found from
    // a coroutine too.
    LuaCore* core = *static_cast<LuaCore**>(lua_getextraspace(L));
    // The hook's current interval, either kInstructionStep or 1 after an overrun, so the sum stays
    // right in both modes.
    const int step = lua_gethookcount(L);
    core->callInstructions += static_cast<uint64_t>(step);
    // Outside a CallScope the depth is 0 and nothing is enforced. The check runs once per
    // interval, so a call may pass the limit by up to one interval before it is stopped.
    if (core->callDepth > 0 && core->callInstructions > core->limits.instructionsPerCall) {
        lua_sethook(L, CountHook, LUA_MASKCOUNT, 1);
        luaL_error(L, "instruction budget of %I instructions for one call exceeded",
                   static_cast<lua_Integer>(core->limits.instructionsPerCall));
    } else if (step != kInstructionStep) {
        // This thread still has the interval of 1 from an earlier overrun, but a new call has
        // reset the count: go back to the coarse interval.
        lua_sethook(L, CountHook, LUA_MASKCOUNT, kInstructionStep);
    }
}

// Runs at the point of the error, before the stack unwinds, which is why the traceback can still
// show the failing frames. An error value that is not text is described through its __tostring, or
// else by its type.
int MessageHandler(lua_State* L) {
    const char* msg = lua_tostring(L, 1);
    if (!msg) {
        if (luaL_callmeta(L, 1, "__tostring") && lua_type(L, -1) == LUA_TSTRING)
            msg = lua_tostring(L, -1);
        else
            msg = lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    // Level 1 leaves this handler itself out of the trace.
    luaL_traceback(L, L, msg, 1);
    return 1;
}

// Splits "message\nstack traceback:\n\t..." and drops the frames of the
// runtime's own dispatch code, which say nothing about the script.
std::pair<std::string, std::string> SplitTraceback(const std::string& full) {
    static const std::string kMark = "\nstack traceback:";
    auto pos = full.find(kMark);
    // Without a traceback mark the whole text is the message and the trace is empty.
    if (pos == std::string::npos) return {full, ""};
    std::string trace;
    // Skips the line break only, so the trace keeps its "stack traceback:" heading.
    size_t start = pos + 1;
    while (start < full.size()) {
        size_t end = full.find('\n', start);
        std::string line =
            full.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Matches the chunk name Start gives the prelude; the two must change together.
        if (line.find("shell prelude:") == std::string::npos)
            trace += (trace.empty() ? "" : "\n") + line;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {full.substr(0, pos), trace};
}

// Pushes "<where>: <what>" as the error value of a native call.
void PushNativeError(lua_State* L, const char* what) {
    // Level 1 is the function that called the native, so the message carries the script's own
    // position.
    luaL_where(L, 1);
    lua_pushstring(L, what);
    lua_concat(L, 2);
}

// Returns the number of results, or -1 with the error value on top of the stack. Raising the Lua
// error here could jump over destructors, so that is left to the trampoline.
int RunNative(lua_State* L, NativeEntry& e) noexcept {
    try {
        int argc = lua_gettop(L);
        const NativeFunction* fn = e.Pick(argc);
        if (!fn)
            throw std::runtime_error("no form of '" + e.name + "' takes " + std::to_string(argc) +
                                     " arguments");
        // The argument window starts at slot 1, and e.name is the name used in argument errors.
        ScriptStack s(L, 1, argc, e.name);
        return (*fn)(s);
    } catch (const std::exception& ex) {
        PushNativeError(L, ex.what());
    } catch (...) {
        PushNativeError(L, "unknown C++ exception");
    }
    return -1;
}

// No C++ object is alive in this frame, so lua_error may unwind through it.
int NativeTrampoline(lua_State* L) {
    // The entry is the closure's own upvalue, so it lives as long as the function can be called.
    auto* entry = static_cast<NativeEntry*>(lua_touserdata(L, lua_upvalueindex(1)));
    int n = RunNative(L, *entry);
    if (n < 0) return lua_error(L);
    return n;
}

// Runs the destructor only; the memory block belongs to Lua, which frees it afterwards.
int NativeGc(lua_State* L) {
    static_cast<NativeEntry*>(lua_touserdata(L, 1))->~NativeEntry();
    return 0;
}

// Gives null for anything that is not an object handle and leaves the stack as it was. The two
// values popped are the metatable and the marker field.
ObjectBox* CheckBox(lua_State* L, int slot) {
    if (lua_type(L, slot) != LUA_TUSERDATA || !lua_getmetatable(L, slot)) return nullptr;
    lua_rawgetp(L, -1, &kBoxMarker);
    bool ok = lua_toboolean(L, -1);
    lua_pop(L, 2);
    return ok ? static_cast<ObjectBox*>(lua_touserdata(L, slot)) : nullptr;
}

// Follows the contract of RunNative: 1 for the value pushed by the getter, -1 with the error value
// on the stack.
int RunGetter(lua_State* L, const PropertyGetterFn& get, const char* name) noexcept {
    try {
        ScriptStack s(L, 1, 1, name);
        get(s, 1);
        return 1;
    } catch (const std::exception& ex) {
        PushNativeError(L, ex.what());
    } catch (...) {
        PushNativeError(L, "unknown C++ exception");
    }
    return -1;
}

// Lua calls __newindex with object, key and value, so the new value is in slot 3.
int RunSetter(lua_State* L, const PropertySetterFn& set, const char* name) noexcept {
    try {
        ScriptStack s(L, 1, 3, name);
        set(s, 1, 3);
        return 0;
    } catch (const std::exception& ex) {
        PushNativeError(L, ex.what());
    } catch (...) {
        PushNativeError(L, "unknown C++ exception");
    }
    return -1;
}

// Looks a name up class by class from the most derived one, getters before methods, so a derived
// class hides an equal name in its base. Unknown names read as nil, whereas BoxNewIndex raises an
// error for them.
int BoxIndex(lua_State* L) {
    auto* box = static_cast<ObjectBox*>(lua_touserdata(L, 1));
    if (lua_type(L, 2) != LUA_TSTRING) {
        lua_pushnil(L);
        return 1;
    }
    size_t len = 0;
    const char* key = lua_tolstring(L, 2, &len);
    std::string_view k(key, len);
    if (k == "IsValid") {
        // Handled ahead of the class lookup, so it works on a handle of any class and cannot be
        // hidden by a bound member.
        auto* core = *static_cast<LuaCore**>(lua_getextraspace(L));
        core->PushRef(core->isValidRef, L);
        return 1;
    }
    for (const ClassInfo* c = box->cls(); c; c = c->base) {
        auto it = c->getters.find(k);
        if (it != c->getters.end()) {
            int n = RunGetter(L, it->second, key);
            if (n < 0) return lua_error(L);
            return 1;
        }
        lua_rawgeti(L, LUA_REGISTRYINDEX, c->methodsRef);
        // The raw lookup replaces the key with the method. On a hit the method is on top and is
        // the one result Lua takes; on a miss the nil and the methods table are popped before
        // moving on to the base.
        lua_pushvalue(L, 2);
        if (lua_rawget(L, -2) != LUA_TNIL) return 1;
        lua_pop(L, 2);
    }
    lua_pushnil(L);
    return 1;
}

int BoxNewIndex(lua_State* L) {
    auto* box = static_cast<ObjectBox*>(lua_touserdata(L, 1));
    // The type is checked first because lua_tostring would also accept a number and convert it.
    const char* key = lua_type(L, 2) == LUA_TSTRING ? lua_tostring(L, 2) : nullptr;
    if (!key) return luaL_error(L, "%s fields are named by text", box->ClassName());
    std::string_view k(key);
    // Remembers that some class in the chain has a getter for this name, which decides between the
    // read-only message and the unknown-property one.
    bool readable = false;
    for (const ClassInfo* c = box->cls(); c; c = c->base) {
        auto it = c->setters.find(k);
        if (it != c->setters.end()) {
            int n = RunSetter(L, it->second, key);
            if (n < 0) return lua_error(L);
            return 0;
        }
        if (c->getters.count(std::string(k)) != 0) readable = true;
    }
    if (readable) return luaL_error(L, "property '%s' of %s is read-only", key, box->ClassName());
    return luaL_error(L, "%s has no property '%s'", box->ClassName(), key);
}

int BoxGc(lua_State* L) {
    static_cast<ObjectBox*>(lua_touserdata(L, 1))->~ObjectBox();
    return 0;
}

// Builds the text for tostring without letting an exception out. A handle whose object is gone
// still prints, for example as GameObject(destroyed).
std::string Describe(const ObjectBox& box) noexcept {
    try {
        switch (box.kind()) {
            case ObjectBox::Kind::GameObject: {
                auto* go = box.LiveGameObject();
                return std::string("GameObject(") + (go ? go->name() : std::string("destroyed")) +
                       ")";
            }
            case ObjectBox::Kind::Component: {
                auto* c = box.LiveComponent();
                return std::string(box.ClassName()) + "(" +
                       (c ? c->TypeName() : std::string("destroyed")) + ")";
            }
            default: {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%p", box.Target());
                return std::string(box.ClassName()) + ": " + buf;
            }
        }
    } catch (...) {
        return "object";
    }
}

int BoxToString(lua_State* L) {
    auto* box = static_cast<ObjectBox*>(lua_touserdata(L, 1));
    {
        std::string text = Describe(*box);
        lua_pushlstring(L, text.data(), text.size());
    }
    return 1;
}

// Two separate handles to one object compare equal, while handles without a target do not. Lua
// calls this just for two distinct userdata; a handle compared with itself is equal without it.
int BoxEq(lua_State* L) {
    ObjectBox* a = CheckBox(L, 1);
    ObjectBox* b = CheckBox(L, 2);
    lua_pushboolean(L, a && b && a->Target() && a->Target() == b->Target());
    return 1;
}

// Takes any value: nil, a missing argument or something that is not a handle gives false instead
// of an error.
int BoxIsValid(lua_State* L) {
    ObjectBox* box = CheckBox(L, 1);
    lua_pushboolean(L, box && box->Alive());
    return 1;
}

// lua_dump hands over the bytecode in pieces. Each piece continues from the hash so far, and
// returning 0 asks for more.
int FingerprintWriter(lua_State*, const void* p, size_t sz, void* ud) {
    auto* h = static_cast<uint64_t*>(ud);
    *h = Fnv1a64(p, sz, *h);
    return 0;
}

uint64_t HashText(std::string_view s) {
    return Fnv1a64(s.data(), s.size());
}

// Records a hash for each exported value under its dotted path, so field b of table a becomes
// "a.b". t must be an absolute index, since the loop pushes values above it.
void WalkExports(lua_State* L, int t, const std::string& prefix,
                 std::map<std::string, uint64_t>& out, std::set<const void*>& seen) {
    // Keeps tables that refer to each other from recursing without end. A table reachable by two
    // paths is listed under the first one met.
    seen.insert(lua_topointer(L, t));
    lua_pushnil(L);
    while (lua_next(L, t)) {
        // Other keys are skipped. Besides, lua_tostring would turn a number key into text in place
        // and confuse lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
            std::string name = prefix + lua_tostring(L, -2);
            switch (lua_type(L, -1)) {
                case LUA_TFUNCTION:
                    if (lua_iscfunction(L, -1)) {
                        // C functions have no bytecode to dump, so they share one hash, and
                        // swapping one for another does not show.
                        out[name] = HashText("cfunction");
                    } else {
                        uint64_t h = 0xcbf29ce484222325ULL;
                        // A dump holds the code but not the current values of upvalues, so a
                        // change in a captured value alone leaves the hash the same.
                        lua_dump(L, FingerprintWriter, &h, 1);
                        out[name] = h;
                    }
                    break;
                case LUA_TTABLE:
                    if (!seen.count(lua_topointer(L, -1)))
                        WalkExports(L, lua_absindex(L, -1), name + ".", out, seen);
                    break;
                case LUA_TNUMBER: {
                    char buf[64];
                    // The prefix keeps the kinds apart: the integer 1 is hashed as "i:1" and the
                    // float 1.0 as "n:1".
                    if (lua_isinteger(L, -1))
                        std::snprintf(buf, sizeof buf, "i:%lld",
                                      static_cast<long long>(lua_tointeger(L, -1)));
                    else
                        std::snprintf(buf, sizeof buf, "n:%.17g",
                                      static_cast<double>(lua_tonumber(L, -1)));
                    out[name] = HashText(buf);
                    break;
                }
                case LUA_TSTRING: {
                    size_t len = 0;
                    const char* s = lua_tolstring(L, -1, &len);
                    // Built with the length, so text with zero bytes inside is hashed whole.
                    out[name] = HashText("s:" + std::string(s, len));
                    break;
                }
                case LUA_TBOOLEAN:
                    out[name] = HashText(lua_toboolean(L, -1) ? "b:1" : "b:0");
                    break;
                default:
                    break;
            }
        }
        // Removes the value but keeps the key, from which lua_next goes on.
        lua_pop(L, 1);
    }
}

}  // namespace

// Allocator for the whole state, which keeps the count of bytes in use and refuses growth past the
// cap. After a refusal Lua tries a full collection and then raises a memory error.
void* CappedAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* budget = static_cast<MemoryBudget*>(ud);
    // For a new block Lua passes a type tag in osize, not a size, so it must not be subtracted.
    const size_t old = ptr ? osize : 0;
    if (nsize == 0) {
        std::free(ptr);
        budget->used -= old;
        return nullptr;
    }
    // With 100 bytes used and a cap of 130, growing a block from 40 to 80 would make 140 and is
    // refused. Shrinking skips the check, so it works even when the cap has been lowered below the
    // current use.
    if (nsize > old && budget->used - old + nsize > budget->cap) return nullptr;
    void* p = std::realloc(ptr, nsize);
    if (!p) return nullptr;
    // Counted after realloc has succeeded; on failure the old block and its share of the count
    // both remain.
    budget->used = budget->used - old + nsize;
    budget->peak = std::max(budget->peak, budget->used);
    return p;
}

void InstallPanicGuard(lua_State* L) {
    lua_atpanic(L, ThrowOnPanic);
}

// A sole form is taken whatever the argument count, which lets it deal with optional arguments
// itself. With several forms the count must match exactly, and the first match wins.
const NativeFunction* NativeEntry::Pick(int argc) const {
    if (overloads.size() == 1) return &overloads.front().second;
    for (const auto& [arity, fn] : overloads)
        if (arity == argc) return &fn;
    return nullptr;
}

LuaCore::LuaCore() : mainThread(std::this_thread::get_id()) {
    // Comes before the state is opened, because CappedAlloc is in use from the first allocation
    // on.
    SetLimits(ScriptRuntime::DefaultLimits());
    L = lua_newstate(CappedAlloc, &memory);
    if (!L) throw std::bad_alloc();
    *static_cast<LuaCore**>(lua_getextraspace(L)) = this;
    // Set before any coroutine exists, as a new thread takes its hook from the thread that creates
    // it.
    lua_sethook(L, CountHook, LUA_MASKCOUNT, kInstructionStep);
    InstallPanicGuard(L);
    // Static, because Lua keeps the address after the constructor returns. Cores created on one
    // thread share the buffer.
    static thread_local std::string warnBuffer;
    lua_setwarnf(L, Warn, &warnBuffer);
    // The prelude takes what the sandbox keeps from these; io and package are never opened.
    const luaL_Reg libs[] = {{LUA_GNAME, luaopen_base},       {LUA_COLIBNAME, luaopen_coroutine},
                             {LUA_TABLIBNAME, luaopen_table}, {LUA_STRLIBNAME, luaopen_string},
                             {LUA_MATHLIBNAME, luaopen_math}, {LUA_UTF8LIBNAME, luaopen_utf8},
                             {LUA_OSLIBNAME, luaopen_os},     {LUA_DBLIBNAME, luaopen_debug}};
    for (const auto& lib : libs) {
        // Sets the library as a global and also leaves it on the stack, hence the pop.
        luaL_requiref(L, lib.name, lib.func, 1);
        lua_pop(L, 1);
    }
}

LuaCore::~LuaCore() {
    // Closing runs the finalizers of the remaining handles and native entries and frees through
    // CappedAlloc, so it happens while the members, the memory budget among them, still exist.
    if (L) lua_close(L);
}

// Must run once before scripts are loaded. It ends with the stack as it found it, the prelude's
// functions stored as references, and the globals meant for the prelude alone removed.
void LuaCore::Start() {
    lua_newtable(L);
    rootRef = Ref();
    lua_newtable(L);
    anchorsRef = Ref();
    lua_pushcfunction(L, BoxIsValid);
    isValidRef = Ref();

    int h = PushMessageHandler();
    // The "=" makes Lua show the name as it stands in messages, and "t" accepts source text but
    // not bytecode.
    if (luaL_loadbufferx(L, kPrelude.data(), kPrelude.size(), "=shell prelude", "t") != LUA_OK)
        throw std::logic_error(std::string("prelude: ") + lua_tostring(L, -1));
    // The prelude's two natives: the log behind print, and require.
    NativeEntry* log = PushNativeClosure("print");
    // Capturing this is enough, since the closure lives in the state that this core closes. quiet
    // is read at each call, so it can be switched later.
    log->overloads.push_back({1, [this](ScriptStack& s) {
                                  if (!quiet) engine::Log::Info(s.ToString(s.Arg(1)));
                                  return 0;
                              }});
    NativeEntry* req = PushNativeClosure("require");
    // For "Foo" the order is library Foo, module Foo, library Foo.dll, module Foo.dll. Libraries
    // are handed out through the read-only wrapper, modules as their own result.
    req->overloads.push_back({1, [this](ScriptStack& s) {
                                  std::string name = s.ToString(s.Arg(1));
                                  auto find = [&](const std::string& n) -> bool {
                                      if (auto it = libraries.find(n); it != libraries.end()) {
                                          PushReadOnly(it->second.exportsRef, s.state());
                                          return true;
                                      }
                                      if (auto it = modules.find(n); it != modules.end()) {
                                          // A module that returned nothing yields true, as Lua's
                                          // own require does.
                                          if (it->second.resultRef >= 0)
                                              PushRef(it->second.resultRef, s.state());
                                          else
                                              lua_pushboolean(s.state(), 1);
                                          return true;
                                      }
                                      return false;
                                  };
                                  if (find(name) || find(name + ".dll")) return 1;
                                  throw std::runtime_error(
                                      "module '" + name +
                                      "' not found: only library and hot-update "
                                      "modules can be required");
                              }});
    std::pair<std::string, std::string> err;
    // The two arguments are the natives pushed above the chunk, in the order log, require.
    if (!ProtectedCall(h, 2, 1, &err)) throw std::logic_error("prelude: " + err.first);
    // The prelude hands back its pieces in a table.
    const char* names[] = {"newEnv", "invoke", "has", "instantiate", "define", "readOnly"};
    // Paired with names by position, so a new piece needs an entry in both lists and a higher loop
    // limit.
    int* refs[] = {&newEnvRef, &invokeRef, &hasRef, &instantiateRef, &defineRef, &readOnlyRef};
    for (int i = 0; i < 6; ++i) {
        lua_getfield(L, -1, names[i]);
        *refs[i] = Ref();
    }
    lua_settop(L, h - 1);
    // Nothing outside the sandbox needs these any more.
    lua_pushglobaltable(L);
    // Must follow the prelude call, which runs while these are still present.
    for (const char* g :
         {"os", "debug", "dofile", "loadfile", "load", "collectgarbage", "require"}) {
        lua_pushnil(L);
        lua_setfield(L, -2, g);
    }
    lua_pop(L, 1);
}

// On the main thread the function runs at once, ahead of anything queued, and its exceptions reach
// the caller. From another thread it waits for Drain, which logs them.
void LuaCore::Post(std::function<void()> fn) {
    if (OnMainThread()) {
        fn();
        return;
    }
    std::lock_guard<std::mutex> lock(pendingMutex_);
    pending_.push_back(std::move(fn));
    hasPending_ = true;
}

void LuaCore::Drain() {
    // Read without the lock, so a frame with nothing queued costs next to nothing.
    if (!hasPending_.load()) return;
    std::vector<std::function<void()>> run;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Taking the list out lets the functions run without the lock held, so other threads can
        // go on posting; what they add waits for the next Drain.
        run.swap(pending_);
        hasPending_ = false;
    }
    for (auto& fn : run) {
        try {
            fn();
        } catch (const std::exception& e) {
            // One failing function does not keep the others from running.
            engine::Log::Error(e.what());
        }
    }
}

// Registers Drain with the current engine once; without an engine, or with one already registered,
// it does nothing. The weak pointers let the core go before the engine does.
void LuaCore::EnsurePump() {
    engine::Engine* e = engine::Engine::TryCurrent();
    if (!e || e == pumpEngine_) return;
    pumpEngine_ = e;
    std::weak_ptr<LuaCore> w = weak_from_this();
    e->AddFrameStartPump([w] {
        if (auto c = w.lock()) c->Drain();
    });
    e->OnShutdown([w, e] {
        // Cleared so that a later engine gets its own registration, even at the same address. The
        // comparison keeps an old engine's shutdown from undoing the registration with a newer
        // one.
        if (auto c = w.lock(); c && c->pumpEngine_ == e) c->pumpEngine_ = nullptr;
    });
}

int LuaCore::PushMessageHandler() {
    lua_pushcfunction(L, MessageHandler);
    return lua_gettop(L);
}

LuaCore::CallScope::CallScope(LuaCore& c) : core(c) {
    // Nested calls share the outermost one's budget: when a script calls a native that calls a
    // script again, the depth goes from 1 to 2 and the count runs on.
    if (core.callDepth++ == 0) core.callInstructions = 0;
}

LuaCore::CallScope::~CallScope() {
    if (--core.callDepth == 0)
        core.peakCallInstructions = std::max(core.peakCallInstructions, core.callInstructions);
}

// Expects the message handler at handlerSlot, below the function and its arguments. On success
// nresults values are left on top, on failure nothing; the handler stays in both cases for the
// caller to remove.
bool LuaCore::ProtectedCall(int handlerSlot, int nargs, int nresults,
                            std::pair<std::string, std::string>* error) {
    CallScope scope(*this);
    int st = lua_pcall(L, nargs, nresults, handlerSlot);
    if (st == LUA_OK) return true;
    const char* msg = lua_tostring(L, -1);
    std::string full = msg ? msg : "error object is not a string";
    // Lua raises out-of-memory without the message handler: say which limit.
    if (st == LUA_ERRMEM)
        full = "not enough memory: the script memory limit of " +
               std::to_string(limits.memoryBytes >> 20) + " MiB is reached";
    // The text was copied into full above, so the error value can go.
    lua_pop(L, 1);
    if (error) *error = SplitTraceback(full);
    return false;
}

// Calls the function below the nargs arguments on the stack of S and turns a script error into a
// C++ exception, keeping the message but not the trace. It opens no CallScope, so the instructions
// count towards the call already running.
void LuaCore::CallOrThrow(int nargs, int nresults, lua_State* S) {
    // With the top at 5 and one argument the function is in slot 4. The handler is inserted there
    // and moves the function to 5; removing slot 4 afterwards lets the results slide down into
    // place.
    int fnSlot = lua_gettop(S) - nargs;
    lua_pushcfunction(S, MessageHandler);
    lua_insert(S, fnSlot);
    int st = lua_pcall(S, nargs, nresults, fnSlot);
    std::string message;
    if (st != LUA_OK) {
        const char* msg = lua_tostring(S, -1);
        message = SplitTraceback(msg ? msg : "error object is not a string").first;
        lua_pop(S, 1);
    }
    lua_remove(S, fnSlot);
    // Thrown last, when the stack of S is back in order.
    if (st != LUA_OK) throw std::runtime_error(message);
}

int LuaCore::Ref(lua_State* S) {
    // Pops the top value. The registry is shared by all threads of the state, so a reference made
    // on a coroutine can be pushed on any other.
    return luaL_ref(S ? S : L, LUA_REGISTRYINDEX);
}

// Passes the value through the prelude's readOnly function and leaves the result on S, so it needs
// Start to have finished.
void LuaCore::PushReadOnly(int ref, lua_State* S) {
    S = S ? S : L;
    PushRef(readOnlyRef, S);
    PushRef(ref, S);
    CallOrThrow(1, 1, S);
}

void LuaCore::PushRef(int ref, lua_State* S) {
    if (!S) S = L;
    // Negative references stand for no value and push nil, so exactly one value is pushed in
    // either case.
    if (ref < 0)
        lua_pushnil(S);
    else
        lua_rawgeti(S, LUA_REGISTRYINDEX, ref);
}

void LuaCore::Unref(int ref) {
    if (ref >= 0) luaL_unref(L, LUA_REGISTRYINDEX, ref);
}

std::optional<std::string> LuaCore::LoadText(const std::string& code,
                                             const std::string& chunkName) {
    // On success the compiled function stays on top of the stack for the caller, and the empty
    // result means no error. On failure the stack is unchanged.
    if (luaL_loadbufferx(L, code.data(), code.size(), chunkName.c_str(), "t") == LUA_OK)
        return std::nullopt;
    const char* msg = lua_tostring(L, -1);
    std::string text = msg ? msg : "cannot compile";
    lua_pop(L, 1);
    return text;
}

const ClassInfo* LuaCore::FindClass(const std::type_info& type) const {
    auto it = classes.find(std::type_index(type));
    return it == classes.end() ? nullptr : it->second.get();
}

const ClassInfo* LuaCore::ClassFor(engine::Component* c) const {
    // The lookup needs the exact type: a subclass that is not bound itself falls back to the
    // general component class, not to its nearest bound base. Script components and null go there
    // too.
    if (c && !dynamic_cast<ScriptComponent*>(c))
        if (const ClassInfo* ci = FindClass(typeid(*c))) return ci;
    return componentClass;
}

ClassInfo& LuaCore::DeclareClass(const std::type_info& type, std::string name,
                                 const std::type_info* base, bool isComponent, bool isGameObject) {
    // A type declared again keeps its ClassInfo and its tables and gets the new name, flags and
    // base, so existing handles stay usable. The unique_ptr keeps the address fixed, which base
    // pointers and handles rely on.
    auto& slot = classes[std::type_index(type)];
    if (!slot) {
        slot = std::make_unique<ClassInfo>();
        slot->type = &type;
        lua_newtable(L);
        slot->methodsRef = Ref();
        lua_newtable(L);
        lua_pushlightuserdata(L, slot.get());
        lua_pushcclosure(L, BoxIndex, 1);
        lua_setfield(L, -2, "__index");
        lua_pushcfunction(L, BoxNewIndex);
        lua_setfield(L, -2, "__newindex");
        // Has to be in the metatable before PushBox attaches it, as Lua marks an object for
        // finalization at that moment.
        lua_pushcfunction(L, BoxGc);
        lua_setfield(L, -2, "__gc");
        lua_pushcfunction(L, BoxToString);
        lua_setfield(L, -2, "__tostring");
        lua_pushcfunction(L, BoxEq);
        lua_setfield(L, -2, "__eq");
        // getmetatable in a script returns this text, and setmetatable refuses to replace the
        // metatable.
        lua_pushliteral(L, "locked");
        lua_setfield(L, -2, "__metatable");
        lua_pushboolean(L, 1);
        // The mark CheckBox looks for, stored under the address of kBoxMarker and not under a
        // name.
        lua_rawsetp(L, -2, &kBoxMarker);
        slot->metatableRef = Ref();
    }
    slot->name = std::move(name);
    slot->isComponent = isComponent;
    slot->isGameObject = isGameObject;
    // The base must have been declared earlier, since the lookup happens now.
    slot->base = base ? FindClass(*base) : nullptr;
    if (base && !slot->base)
        throw std::logic_error("base class of " + slot->name + " is not bound");
    PushRef(slot->metatableRef);
    lua_pushstring(L, slot->name.c_str());
    lua_setfield(L, -2, "__name");
    lua_pop(L, 1);
    if (isGameObject) gameObjectClass = slot.get();
    // The component class without a base is the one ClassFor falls back to.
    if (isComponent && !base) componentClass = slot.get();
    return *slot;
}

// Leaves the new function on the stack and returns its entry, to which the caller then adds the
// forms. The pointer holds only as long as Lua can still reach the function.
NativeEntry* LuaCore::PushNativeClosure(std::string name, lua_State* S) {
    lua_State* L = S ? S : this->L;
    void* mem = lua_newuserdatauv(L, sizeof(NativeEntry), 0);
    auto* entry = new (mem) NativeEntry();
    entry->name = std::move(name);
    // True on the first use in this state; later calls find the same metatable already filled.
    if (luaL_newmetatable(L, "shell.native")) {
        lua_pushcfunction(L, NativeGc);
        lua_setfield(L, -2, "__gc");
        lua_pushliteral(L, "locked");
        lua_setfield(L, -2, "__metatable");
    }
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, NativeTrampoline, 1);
    return entry;
}

void LuaCore::PushBox(ObjectBox box, lua_State* S) {
    // Checked before anything is pushed, so the stack is untouched when this throws.
    if (!box.cls()) throw std::logic_error("object handle without a bound class");
    lua_State* L = S ? S : this->L;
    void* mem = lua_newuserdatauv(L, sizeof(ObjectBox), 0);
    new (mem) ObjectBox(std::move(box));
    // Reads the class from the handle in Lua's memory, because the parameter has been moved from.
    PushRef(static_cast<ObjectBox*>(mem)->cls()->metatableRef, L);
    lua_setmetatable(L, -2);
}

std::map<std::string, uint64_t> LuaCore::Fingerprints(int slot) {
    std::map<std::string, uint64_t> out;
    std::set<const void*> seen;
    // The slot is made absolute because the walk pushes values. With the empty prefix top-level
    // names stand alone.
    WalkExports(L, lua_absindex(L, slot), "", out, seen);
    return out;
}

ObjectBox* BoxAt(lua_State* L, int slot) {
    return CheckBox(L, slot);
}

// Lets the coroutine code split its tracebacks by the same rules as ProtectedCall.
std::pair<std::string, std::string> SplitError(const std::string& full) {
    return SplitTraceback(full);
}

}  // namespace plat::script::detail
