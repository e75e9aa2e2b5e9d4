// Internal to the script runtime: the state every piece of it shares. Other
// folders use ScriptRuntime, Binder and ScriptComponent instead.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <vector>

#include "platform/script/ScriptRuntime.h"
#include "platform/script/ScriptStack.h"

namespace plat::engine {
class Engine;
}
namespace plat::script {
class Binder;
}

namespace plat::script::detail {

struct ClassInfo {
    std::string name;
    const std::type_info* type = nullptr;
    const ClassInfo* base = nullptr;
    bool isComponent = false;
    bool isGameObject = false;
    int metatableRef = -2;  // LUA_NOREF until created
    int methodsRef = -2;
    std::map<std::string, PropertyGetterFn, std::less<>> getters;
    std::map<std::string, PropertySetterFn, std::less<>> setters;
};

// A native callable: its overloads by argument count.
struct NativeEntry {
    std::string name;
    std::vector<std::pair<int, NativeFunction>> overloads;
    const NativeFunction* Pick(int argc) const;
};

// Static properties of one namespace table.
struct NamespaceProps {
    std::string path;
    std::map<std::string, std::pair<StaticGetterFn, StaticSetterFn>, std::less<>> props;
};

class LuaCore;

// What a Lua state may hold, counted by CappedAlloc (its `ud`): growth past
// `cap` fails (Lua collects and then raises "not enough memory" in the
// script); shrinking and freeing never fail.
struct MemoryBudget {
    size_t used = 0;
    size_t peak = 0;
    size_t cap = 0;
};
void* CappedAlloc(void* ud, void* ptr, size_t osize, size_t nsize);

// A component type that a script module defined.
struct ScriptClass {
    ~ScriptClass();
    std::weak_ptr<LuaCore> core;
    std::string name;
    std::string module;
    int defRef = -2;
    int instanceMetaRef = -2;
};

struct CompiledLibrary {
    std::string name;
    std::string version;
    int exportsRef = -2;
    std::map<std::string, uint64_t> fingerprints;
    bool supplemented = false;
    int metadataRef = -2;
};

struct LoadedModule {
    std::string name;
    std::string version;
    int envRef = -2;
    int resultRef = -2;
    std::vector<std::string> types;
};

class LuaCore : public std::enable_shared_from_this<LuaCore> {
public:
    LuaCore();
    ~LuaCore();
    LuaCore(const LuaCore&) = delete;
    LuaCore& operator=(const LuaCore&) = delete;

    // Runs the prelude and the compiled-in libraries (after the engine classes are bound).
    void Start();

    lua_State* L = nullptr;
    std::thread::id mainThread;

    // ---- limits (see ScriptLimits) ----
    ScriptLimits limits;
    MemoryBudget memory;  // the allocator's; its cap follows limits.memoryBytes
    void SetLimits(const ScriptLimits& l) {
        limits = l;
        memory.cap = l.memoryBytes;
    }
    bool quiet = false;  // print goes nowhere (a scratch runtime's)
    uint64_t callInstructions = 0;  // of the current call from the engine
    uint64_t peakCallInstructions = 0;
    int callDepth = 0;
    // Marks a call from the engine into script code: the outermost one starts
    // a fresh instruction budget; nested calls share it.
    struct CallScope {
        explicit CallScope(LuaCore& c);
        ~CallScope();
        LuaCore& core;
    };

    // ---- main-thread queue ----
    bool OnMainThread() const { return std::this_thread::get_id() == mainThread; }
    void Post(std::function<void()> fn);
    void Drain();
    void EnsurePump();

    // ---- protected calls ----
    // Pushes the message handler that appends a traceback; returns its slot.
    int PushMessageHandler();
    // lua_pcall with the handler at `handlerSlot`; on failure fills `error` with
    // (message, traceback), pops the error value and returns false.
    bool ProtectedCall(int handlerSlot, int nargs, int nresults,
                       std::pair<std::string, std::string>* error);
    // For code already inside a native call: pcall and turn failure into an exception.
    // `S` is the state the native runs on (a coroutine's own, or the main one).
    void CallOrThrow(int nargs, int nresults, lua_State* S);

    // ---- registry helpers ----
    // The registry is shared by every coroutine, but each has its own stack:
    // pass the state whose stack the value is on (nullptr: the main state).
    int Ref(lua_State* S = nullptr);                // pops the top value into the registry
    void PushRef(int ref, lua_State* S = nullptr);  // pushes a registry value (nil for no ref)
    void Unref(int ref);

    // ---- prelude pieces (registry refs) ----
    int newEnvRef = -2, invokeRef = -2, hasRef = -2, instantiateRef = -2, defineRef = -2;
    int rootRef = -2;     // the service table shared by every module's Shell
    int anchorsRef = -2;  // natives kept alive for the life of the state
    int isValidRef = -2;  // built-in IsValid method of handles
    int readOnlyRef = -2; // the prelude's read-only view of a shared table

    // Pushes a read-only view of the registry value `ref` (library exports,
    // metadata): shared by every module, changed by none.
    void PushReadOnly(int ref, lua_State* S);

    // Creates a sandbox environment for module `module`, left on the stack.
    // Hot-update modules get their own Shell table; libraries get none.
    void PushNewEnvironment(const std::string& module, bool withShell);
    // Compiles `code` as text only; pushes the chunk or returns the error message.
    std::optional<std::string> LoadText(const std::string& code, const std::string& chunkName);

    // ---- classes and namespaces ----
    std::map<std::type_index, std::unique_ptr<ClassInfo>> classes;
    std::vector<std::unique_ptr<NamespaceProps>> namespaces;
    std::map<std::string, NativeEntry*, std::less<>> natives;  // by full path / "Class:method"
    const ClassInfo* FindClass(const std::type_info& type) const;
    const ClassInfo* ClassFor(engine::Component* c) const;
    const ClassInfo* componentClass = nullptr;
    const ClassInfo* gameObjectClass = nullptr;
    ClassInfo& DeclareClass(const std::type_info& type, std::string name,
                            const std::type_info* base, bool isComponent, bool isGameObject);
    // Pushes a new closure for a native entry (the entry lives in a userdata).
    NativeEntry* PushNativeClosure(std::string name, lua_State* S = nullptr);
    // Pushes a handle; metatable of its class.
    void PushBox(ObjectBox box, lua_State* S = nullptr);

    // ---- script component types ----
    std::map<std::string, std::shared_ptr<ScriptClass>, std::less<>> scriptClasses;
    void RegisterScriptClass(std::shared_ptr<ScriptClass> cls);
    void UnregisterScriptClass(const std::string& name);
    struct LoadContext {
        std::string module;
        std::vector<std::shared_ptr<ScriptClass>> pending;
    };
    std::vector<LoadContext> loading;

    // ---- modules ----
    std::map<std::string, CompiledLibrary, std::less<>> libraries;
    std::vector<std::string> libraryOrder;
    std::map<std::string, LoadedModule, std::less<>> modules;
    // Fingerprints of every exported value of the table at `slot`.
    std::map<std::string, uint64_t> Fingerprints(int slot);
    std::string lastSupplementDetail;

private:
    engine::Engine* pumpEngine_ = nullptr;
    std::mutex pendingMutex_;
    std::vector<std::function<void()>> pending_;
    std::atomic<bool> hasPending_{false};
};

// The handle in a slot, or nullptr when the slot holds something else.
ObjectBox* BoxAt(lua_State* L, int slot);
// Splits a handler's "message\nstack traceback:..." into its two parts.
std::pair<std::string, std::string> SplitError(const std::string& full);
// Makes Lua's panic (an error outside any protected call) throw ScriptPanic
// instead of aborting the process. Every state of the runtime has it.
void InstallPanicGuard(lua_State* L);
// Binds GameObject, Component and the engine's facilities (Shell.Engine, Shell.Time, ...).
void BindEngine(Binder& binder, LuaCore& core);

}  // namespace plat::script::detail

namespace plat::script {
struct LuaFunction::Ref {
    Ref(std::weak_ptr<detail::LuaCore> core, int ref, std::string module);
    ~Ref();
    std::weak_ptr<detail::LuaCore> core;
    int ref;
    std::string module;
};
}  // namespace plat::script
