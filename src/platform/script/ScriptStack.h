// The narrow view of the script state that the binder templates work through.
// Lua itself stays inside the runtime's sources: these types name its values
// by stack slot and never expose the Lua API.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

struct lua_State;

namespace plat::engine {
class Component;
class GameObject;
}  // namespace plat::engine
namespace plat::json {
class Value;
}

namespace plat::script {

class ScriptStack;
namespace detail {
class LuaCore;
struct ClassInfo;
}  // namespace detail

// A native function as the script sees it: reads its arguments from the stack,
// pushes its results and returns how many it pushed. Errors are C++ exceptions;
// the runtime turns them into script errors that the calling script can catch.
using NativeFunction = std::function<int(ScriptStack&)>;

namespace detail {
// Accessors of properties: a getter pushes one value; `self` and `value` are slots.
using PropertyGetterFn = std::function<void(ScriptStack&, int self)>;
using PropertySetterFn = std::function<void(ScriptStack&, int self, int value)>;
using StaticGetterFn = std::function<void(ScriptStack&)>;
using StaticSetterFn = std::function<void(ScriptStack&, int value)>;
}  // namespace detail

enum class ScriptType { None, Nil, Boolean, Number, String, Table, Function, Object, Other };

// An object handle as stored in the script: which bound class it is, and how it
// reaches the C++ object. GameObjects and components are held weakly, so a
// handle to a destroyed one reports it instead of touching freed memory.
class ObjectBox {
public:
    enum class Kind { Raw, Shared, Tracked, GameObject, Component };

    ObjectBox() = default;
    static ObjectBox Raw(const detail::ClassInfo* cls, void* p);
    static ObjectBox Shared(const detail::ClassInfo* cls, std::shared_ptr<void> p);
    // Alive while `current()` still names `p` (an object registered in a static
    // `instance` field that its destructor clears).
    static ObjectBox Tracked(const detail::ClassInfo* cls, void* p, std::function<void*()> current);
    static ObjectBox ForGameObject(const detail::ClassInfo* cls, engine::GameObject* go);
    static ObjectBox ForComponent(const detail::ClassInfo* cls, engine::Component* c);

    Kind kind() const { return kind_; }
    const detail::ClassInfo* cls() const { return cls_; }
    // True when the class of this handle is (or derives from) the class bound for `type`.
    bool Is(const std::type_info& type) const;
    const char* ClassName() const;

    // nullptr when the object is gone.
    void* Target() const;
    engine::GameObject* LiveGameObject() const;
    engine::Component* LiveComponent() const;
    std::shared_ptr<void> SharedOwner() const { return shared_; }
    bool Alive() const { return Target() != nullptr; }

private:
    const detail::ClassInfo* cls_ = nullptr;
    Kind kind_ = Kind::Raw;
    void* raw_ = nullptr;
    std::shared_ptr<void> shared_;
    std::function<void*()> current_;
    std::weak_ptr<engine::GameObject> owner_;
    engine::Component* component_ = nullptr;
};

// A script function held from C++. Copies share one reference; the last copy
// releases it (on the main thread). Calling it after the runtime is gone does nothing.
class LuaFunction {
public:
    struct Ref;
    LuaFunction() = default;
    explicit LuaFunction(std::shared_ptr<Ref> ref) : ref_(std::move(ref)) {}

    explicit operator bool() const { return ref_ != nullptr; }
    // Calls the function with the arguments converted for the script. Script
    // errors are logged at error level (module name and traceback) and yield R{}.
    // Off the main thread a void call is queued for the main thread's next frame.
    template <typename R = void, typename... A>
    R Call(const A&... args) const;

    // Module the function was defined in ("" when unknown).
    std::string module() const;
    // The runtime's main thread is the current thread.
    bool OnMainThread() const;
    // Runs `fn` on the main thread: now when already there, else at the next frame.
    void Post(std::function<void()> fn) const;
    const std::shared_ptr<Ref>& ref() const { return ref_; }

private:
    std::shared_ptr<Ref> ref_;
};

class ScriptStack {
public:
    // A window of the state's stack: arguments are `count` slots from `first`.
    ScriptStack(lua_State* L, int first, int count, std::string_view function);

    // ---- arguments: slot of argument n (1-based) ----
    int ArgCount() const { return count_; }
    int Arg(int n) const { return first_ + n - 1; }
    std::string_view function() const { return function_; }

    // ---- reading a slot ----
    ScriptType Type(int slot) const;
    std::string TypeName(int slot) const;
    bool IsNil(int slot) const;  // nil or absent
    bool ToBool(int slot) const;
    int64_t ToInteger(int slot) const;
    double ToNumber(int slot) const;
    std::string ToString(int slot) const;
    std::vector<uint8_t> ToBytes(int slot) const;
    LuaFunction ToFunction(int slot) const;     // nil gives an empty one
    const ObjectBox* ToObject(int slot) const;  // nullptr when the slot holds no handle
    // A component handle, or the instance table of a script component.
    engine::Component* ToComponent(int slot) const;
    // The error a conversion throws: "bad argument #n to 'f' (string expected, got nil)".
    std::runtime_error ArgError(int slot, std::string_view expected) const;

    // A script value as JSON: tables with keys 1..n are arrays, other tables
    // objects with text keys; nil and System.Core's Json.null are null. Throws
    // for functions, handles, cycles and other keys.
    plat::json::Value ToJson(int slot) const;

    // ---- tables (raw access, no metamethods) ----
    int64_t Length(int slot) const;
    // Calls `item(slot)` for t[1..#t]; the item sits at `slot` during the call.
    void ForEachItem(int table, const std::function<void(int slot)>& item) const;
    // Calls `pair(keySlot, valueSlot)` for every string key.
    void ForEachField(int table,
                      const std::function<void(const std::string& key, int slot)>& pair) const;

    // ---- pushing ----
    int Top() const;
    void SetTop(int top);
    void PushNil();
    void PushBool(bool v);
    void PushInteger(int64_t v);
    void PushNumber(double v);
    void PushString(std::string_view v);
    int NewTable(int arraySize = 0, int fieldCount = 0);  // returns its slot
    void SetItem(int table, int64_t index);               // t[index] = pop()
    void SetField(int table, std::string_view key);       // t[key] = pop()
    void PushFunction(const LuaFunction& f);              // nil when empty
    void PushJson(const plat::json::Value& v);  // objects and arrays as tables, null as nil
    void PushNative(NativeFunction fn, std::string name);  // a callable closure
    void PushRaw(const std::type_info& type, void* p);     // bound class, not owned
    void PushShared(const std::type_info& type, std::shared_ptr<void> p);
    void PushTracked(const std::type_info& type, void* p, std::function<void*()> current);
    void PushGameObject(engine::GameObject* go);  // nil for nullptr
    void PushComponent(engine::Component* c);     // nil for nullptr

    lua_State* state() const { return L_; }

private:
    lua_State* L_;
    int first_;
    int count_;
    std::string function_;
};

// Internal to LuaFunction::Call: one protected call of a held function.
class CallFrame {
public:
    explicit CallFrame(const LuaFunction& f);
    ~CallFrame();
    CallFrame(const CallFrame&) = delete;
    CallFrame& operator=(const CallFrame&) = delete;

    bool ok() const { return L_ != nullptr; }
    ScriptStack& stack() { return *stack_; }
    // Runs the call with the pushed arguments; false (after an error log) on a script error.
    bool Run(int nargs, int nresults);
    int ResultSlot() const { return result_; }
    void LogConversionError(const std::exception& e) const;

private:
    std::shared_ptr<detail::LuaCore> core_;
    lua_State* L_ = nullptr;
    int base_ = 0;
    int result_ = 0;
    std::string module_;
    std::unique_ptr<ScriptStack> stack_;
};

}  // namespace plat::script
