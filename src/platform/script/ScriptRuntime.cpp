/*
 * Runs code modules in a Lua core and connects them to the engine. Construction starts the core,
 * binds the engine's services and runs the compiled-in libraries, whose exports are kept with
 * their fingerprints. LoadMetadataForAOTAssembly compares a library image with those fingerprints
 * before it adds metadata and, for a superset, further exports. LoadModule runs a hot-update image
 * in an environment of its own; the component types it declares wait in a load context and are
 * registered once the chunk has finished. Component types are process-wide, so a table of owners
 * records which core holds each.
 */
#include "platform/script/ScriptRuntime.h"

#include <lua.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>

#include "platform/engine/ComponentRegistry.h"
#include "platform/engine/Log.h"
#include "platform/script/BuiltinLibraries.h"
#include "platform/script/LuaCore.h"
#include "platform/script/ScriptComponent.h"

namespace plat::script {

using detail::LuaCore;
using detail::ScriptClass;

namespace {

// Null until Current() is first called, and again after ResetCurrent().
ScriptRuntime* g_current = nullptr;

// A static inside the function is built on first use, so it does not depend on the order in which
// other globals are initialised.
ScriptLimits& DefaultLimitsSetting() {
    static ScriptLimits limits;
    return limits;
}

// Which runtime registered each script component type, process-wide (the
// component registry is process-wide too).
std::map<std::string, const LuaCore*, std::less<>>& TypeOwners() {
    // The pointers serve only to compare owners and are not dereferenced. A type in the engine's
    // registry but not in this map belongs to the app.
    static std::map<std::string, const LuaCore*, std::less<>> owners;
    return owners;
}

// Accepts 1 to 128 ASCII characters starting with a letter or underscore, then digits and dots as
// well: "Game.Entry2" passes, "2Game" does not.
bool IsTypeName(std::string_view n) {
    if (n.empty() || n.size() > 128) return false;
    auto alpha = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    };
    if (!alpha(n.front())) return false;
    for (char c : n)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '.') return false;
    return true;
}

// Restores the stack height on every way out.
struct StackGuard {
    lua_State* L;
    int top;
    explicit StackGuard(lua_State* l) : L(l), top(lua_gettop(l)) {}
    ~StackGuard() { lua_settop(L, top); }
};

// Runs the chunk at the top in the environment at `envSlot`; its results replace it.
bool RunChunk(LuaCore& core, int envSlot, int nresults, std::pair<std::string, std::string>* err) {
    lua_State* L = core.L;
    int chunk = lua_gettop(L);
    lua_pushvalue(L, envSlot);
    // The first upvalue of a loaded chunk is its _ENV, so this is what confines the chunk to its
    // environment. On failure lua_setupvalue leaves the value on the stack, hence the pop.
    if (!lua_setupvalue(L, chunk, 1)) lua_pop(L, 1);
    core.PushMessageHandler();
    // The handler has to lie below the function it serves. With the chunk at slot 2, the handler
    // moves into 2 and the chunk to 3; removing slot 2 afterwards brings the results down to where
    // the chunk was.
    lua_insert(L, chunk);
    bool ok = core.ProtectedCall(chunk, 0, nresults, err);
    lua_remove(L, chunk);
    return ok;
}

const detail::CompiledLibrary* FindLibrary(const LuaCore& core, std::string_view name) {
    if (auto it = core.libraries.find(name); it != core.libraries.end()) return &it->second;
    // Lets a script leave out the extension: "Foo" finds "Foo.dll" when there is no module named
    // just "Foo".
    if (auto it = core.libraries.find(std::string(name) + ".dll"); it != core.libraries.end())
        return &it->second;
    return nullptr;
}

// Makes the native behind Shell.Component. It ends up in a closure of the core's own Lua state, so
// it holds the core weakly; a shared pointer would make the core keep itself alive.
NativeFunction ComponentDeclaration(std::weak_ptr<LuaCore> weak, std::string module) {
    return [weak, module](ScriptStack& s) -> int {
        auto core = weak.lock();
        if (!core) throw std::runtime_error("the script runtime is gone");
        // The calling state can be a coroutine rather than the main state, so the stack work below
        // is done on this one.
        lua_State* L = s.state();
        std::string name = s.ToString(s.Arg(1));
        if (!IsTypeName(name))
            throw std::runtime_error("invalid component type name '" + name + "'");
        if (s.Type(s.Arg(2)) != ScriptType::Table) throw s.ArgError(s.Arg(2), "table");
        // Checked here so that the error is raised at the script's own declaration.
        // RegisterScriptClass checks again, because a queued type is registered later.
        if (engine::ComponentRegistry::Has(name) && !TypeOwners().count(name))
            throw std::runtime_error("component type '" + name +
                                     "' belongs to the app and cannot be replaced by a script");
        auto cls = std::make_shared<ScriptClass>();
        cls->core = core;
        cls->name = name;
        cls->module = module;
        // Ref takes the value off the stack, so a copy is pushed and the argument stays for the
        // calls below.
        lua_pushvalue(L, s.Arg(2));
        cls->defRef = core->Ref(L);
        // The prelude's define turns the definition into the metatable that instances of the type
        // share.
        core->PushRef(core->defineRef, L);
        lua_pushvalue(L, s.Arg(2));
        core->CallOrThrow(1, 1, L);
        cls->instanceMetaRef = core->Ref(L);
        // While its module is still loading, a type is only queued, so a chunk that fails midway
        // registers nothing. A declaration made later, for example from a hook, takes effect at
        // once.
        if (!core->loading.empty() && core->loading.back().module == module)
            core->loading.back().pending.push_back(std::move(cls));
        else
            core->RegisterScriptClass(std::move(cls));
        // The definition goes back to the script, which can keep it in a local and add functions
        // to it.
        lua_pushvalue(L, s.Arg(2));
        return 1;
    };
}

// Runs a library image's code in `core` and leaves its export table on the
// stack, with its fingerprints in `out`; the reason when it cannot.
std::optional<std::string> RunLibraryCode(LuaCore& core, const ModuleImage& img,
                                          std::map<std::string, uint64_t>* out) {
    // On failure the environment and other values may remain on the stack, so the caller must
    // restore the height or drop the state.
    lua_State* L = core.L;
    core.PushNewEnvironment(img.name, false);
    int env = lua_gettop(L);
    if (auto err = core.LoadText(img.code, "=" + img.name)) return "code does not compile: " + *err;
    std::pair<std::string, std::string> err;
    if (!RunChunk(core, env, 1, &err)) return "code fails to run: " + err.first;
    if (!lua_istable(L, -1)) return std::string("code returns no export table");
    // Only the export table stays, now in the environment's former slot and on top.
    lua_remove(L, env);
    *out = core.Fingerprints(-1);
    return std::nullopt;
}

void LoadCompiledLibraries(LuaCore& core) {
    lua_State* L = core.L;
    for (const BuiltinLibrary& lib : BuiltinLibraries()) {
        StackGuard guard(L);
        std::string name(lib.name);
        core.PushNewEnvironment(name, false);
        int env = lua_gettop(L);
        // A failure here is a logic_error rather than a ScriptError, since the code is part of the
        // program and not something that was loaded.
        if (auto err = core.LoadText(std::string(lib.code), "=" + name))
            throw std::logic_error("compiled-in module " + name + ": " + *err);
        std::pair<std::string, std::string> err;
        if (!RunChunk(core, env, 1, &err))
            throw std::logic_error("compiled-in module " + name + ": " + err.first);
        if (!lua_istable(L, -1))
            throw std::logic_error("compiled-in module " + name + " returns no table");
        detail::CompiledLibrary cl;
        cl.name = name;
        cl.version = std::string(lib.version);
        // Taken before Ref, which removes the export table from the stack.
        cl.fingerprints = core.Fingerprints(-1);
        cl.exportsRef = core.Ref();
        core.libraries[name] = std::move(cl);
        // Keeps the load order, which CompiledModuleNames returns.
        core.libraryOrder.push_back(name);
    }
}

// Adds to `dst` what `src` has and `dst` lacks, descending into tables both have.
void MergeMissing(lua_State* L, int dst, int src, std::set<const void*>& seen) {
    // Stops at a `dst` table already visited, so tables that refer to each other do not recurse
    // without end. Both indices must be absolute, as the loop pushes values.
    if (!seen.insert(lua_topointer(L, dst)).second) return;
    lua_pushnil(L);
    while (lua_next(L, src)) {
        // Only string keys are merged; list items in `src` are passed over.
        if (lua_type(L, -2) == LUA_TSTRING) {
            lua_pushvalue(L, -2);
            lua_rawget(L, dst);
            // Only nil counts as lacking: a value of false in `dst` is kept.
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                // The stack holds key and value. The first copy takes the key; that shifts the
                // value to -2, so the same call then copies the value. The original key stays for
                // lua_next.
                lua_pushvalue(L, -2);
                lua_pushvalue(L, -2);
                lua_rawset(L, dst);
            } else if (lua_istable(L, -1) && lua_istable(L, -2)) {
                // The table found in `dst` is on top and its counterpart from `src` lies just
                // below it.
                int d = lua_gettop(L);
                MergeMissing(L, d, d - 1, seen);
                lua_pop(L, 1);
            } else {
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
}

// Metadata is data: it runs in a state of its own with no libraries, no
// globals (the chunk's _ENV is nil) and no metatables, not even the strings',
// under the runtime's limits; what it returns is copied over as plain data.
struct DataBudget {
    detail::MemoryBudget memory;
    uint64_t left = 0;
};

void DataHook(lua_State* L, lua_Debug*) {
    // The extra space of the state holds a pointer to the budget, put there by LoadDataChunk
    // before the hook is set.
    auto* b = *static_cast<DataBudget**>(lua_getextraspace(L));
    // Runs once per kInstructionStep instructions and raises the error when no more than one step
    // is left. A budget of three steps is reduced twice and fails at the third call.
    if (b->left <= static_cast<uint64_t>(kInstructionStep)) luaL_error(L, "instruction budget exceeded");
    b->left -= static_cast<uint64_t>(kInstructionStep);
}

// Depths 0 to 63 are copied, so 64 nested tables pass. A table that contains itself also ends
// here, as no visited set is kept.
constexpr int kMaxDataDepth = 64;

// Pushes onto `to` a copy of the value at `idx` of `from`: booleans, numbers,
// strings and tables of them; anything else is refused.
bool CopyData(lua_State* from, int idx, lua_State* to, int depth, std::string& why) {
    idx = lua_absindex(from, idx);
    // Both stacks grow with each level of nesting, and Lua does not extend them by itself for C
    // code. On a false return `to` may hold a partial copy, which the caller has to discard.
    if (!lua_checkstack(to, 3) || !lua_checkstack(from, 3)) {
        why = "metadata nests too deep";
        return false;
    }
    switch (lua_type(from, idx)) {
        case LUA_TBOOLEAN:
            lua_pushboolean(to, lua_toboolean(from, idx));
            return true;
        case LUA_TNUMBER:
            if (lua_isinteger(from, idx))
                lua_pushinteger(to, lua_tointeger(from, idx));
            else
                lua_pushnumber(to, lua_tonumber(from, idx));
            return true;
        case LUA_TSTRING: {
            size_t n = 0;
            const char* text = lua_tolstring(from, idx, &n);
            lua_pushlstring(to, text, n);
            return true;
        }
        case LUA_TTABLE: {
            if (depth >= kMaxDataDepth) {
                why = "metadata nests deeper than " + std::to_string(kMaxDataDepth) +
                      " tables (or refers to itself)";
                return false;
            }
            lua_newtable(to);
            int t = lua_gettop(to);
            lua_pushnil(from);
            while (lua_next(from, idx)) {
                // Keys go through the same check as values, so a function used as a key is refused
                // as well.
                if (!CopyData(from, -2, to, depth + 1, why) ||
                    !CopyData(from, -1, to, depth + 1, why)) {
                    lua_pop(from, 2);
                    return false;
                }
                lua_rawset(to, t);
                lua_pop(from, 1);
            }
            return true;
        }
        default:
            why = std::string("metadata holds a ") + luaL_typename(from, idx) +
                  " value; only data is allowed";
            return false;
    }
}

// Runs the metadata chunk and pushes its table onto `to`; the reason otherwise.
std::optional<std::string> LoadDataChunk(const std::string& code, const std::string& chunkName,
                                         lua_State* to, const ScriptLimits& limits) {
    // Declared before the state so that it is destroyed after it: closing the state still calls
    // the allocator, which uses this budget.
    DataBudget budget{{0, 0, limits.memoryBytes}, limits.instructionsPerCall};
    std::unique_ptr<lua_State, void (*)(lua_State*)> state(
        lua_newstate(detail::CappedAlloc, &budget.memory), lua_close);
    lua_State* B = state.get();
    if (!B) return std::string("metadata: not enough memory");
    *static_cast<DataBudget**>(lua_getextraspace(B)) = &budget;
    // An error outside lua_pcall becomes a C++ exception instead of aborting the process.
    detail::InstallPanicGuard(B);
    lua_sethook(B, DataHook, LUA_MASKCOUNT, kInstructionStep);
    // Mode "t" accepts source text only, so a binary chunk fails here.
    if (luaL_loadbufferx(B, code.data(), code.size(), chunkName.c_str(), "t") != LUA_OK)
        return std::string("metadata does not compile: ") + lua_tostring(B, -1);
    // With _ENV set to nil, `return { a = 1 }` works while a global name such as `os` raises an
    // error.
    lua_pushnil(B);
    if (!lua_setupvalue(B, -2, 1)) lua_pop(B, 1);
    if (lua_pcall(B, 0, 1, 0) != LUA_OK) {
        // A script can raise a value that has no text form, such as a table, and then this is
        // null.
        const char* msg = lua_tostring(B, -1);
        return std::string("metadata fails to run: ") + (msg ? msg : "(no message)");
    }
    if (!lua_istable(B, -1)) return std::string("metadata returns no table");
    std::string why;
    if (!CopyData(B, -1, to, 0, why)) return why;
    return std::nullopt;
}

// An empty result means the image matches. With compiled a=1, b=2 and image a=1, b=3, c=4, the
// text is "different code: b; not in the compiled module: c"; with `superset` the part about c is
// left out.
std::string Differences(const std::map<std::string, uint64_t>& compiled,
                        const std::map<std::string, uint64_t>& image, bool superset) {
    std::string missing, changed, extra;
    auto add = [](std::string& list, const std::string& n) {
        list += (list.empty() ? "" : ", ") + n;
    };
    for (const auto& [n, fp] : compiled) {
        auto it = image.find(n);
        if (it == image.end())
            add(missing, n);
        else if (it->second != fp)
            add(changed, n);
    }
    if (!superset)
        for (const auto& [n, fp] : image)
            if (!compiled.count(n)) add(extra, n);
    std::string out;
    if (!missing.empty()) out += "missing: " + missing;
    if (!changed.empty())
        out += std::string(out.empty() ? "" : "; ") + "different code: " + changed;
    if (!extra.empty())
        out += std::string(out.empty() ? "" : "; ") + "not in the compiled module: " + extra;
    return out;
}

}  // namespace

// ---- LuaCore pieces that need the module machinery ----

namespace detail {

ScriptClass::~ScriptClass() {
    // The references are given back only on the main thread and while the core still exists;
    // otherwise the Lua state is left alone.
    if (auto c = core.lock(); c && c->OnMainThread()) {
        c->Unref(defRef);
        c->Unref(instanceMetaRef);
    }
}

// Leaves the new environment on top of the stack. With `withShell` the module also gets a Shell
// table; libraries run without one and so have no access to the engine's services.
void LuaCore::PushNewEnvironment(const std::string& module, bool withShell) {
    int h = PushMessageHandler();
    PushRef(newEnvRef);
    if (withShell) {
        lua_newtable(L);
        int shell = lua_gettop(L);
        NativeEntry* decl = PushNativeClosure("Shell.Component");
        decl->overloads.push_back({2, ComponentDeclaration(weak_from_this(), module)});
        lua_setfield(L, shell, "Component");
        // Metadata and IsSupplemented look the library up at each call, so a module that is
        // already running sees metadata supplied after it was loaded.
        NativeEntry* meta = PushNativeClosure("Shell.Metadata");
        meta->overloads.push_back({1, [this](ScriptStack& s) {
                                       const CompiledLibrary* lib =
                                           FindLibrary(*this, s.ToString(s.Arg(1)));
                                       if (lib && lib->supplemented)
                                           PushReadOnly(lib->metadataRef, s.state());
                                       else
                                           lua_pushnil(s.state());
                                       return 1;
                                   }});
        lua_setfield(L, shell, "Metadata");
        NativeEntry* sup = PushNativeClosure("Shell.IsSupplemented");
        sup->overloads.push_back({1, [this](ScriptStack& s) {
                                      const CompiledLibrary* lib =
                                          FindLibrary(*this, s.ToString(s.Arg(1)));
                                      s.PushBool(lib && lib->supplemented);
                                      return 1;
                                  }});
        lua_setfield(L, shell, "IsSupplemented");
        lua_pushlstring(L, module.data(), module.size());
        lua_setfield(L, shell, "ModuleName");
        PushRef(rootRef);  // the prelude shows it through read-only views
    } else {
        // newEnv expects a shell and a root; two nils make it leave Shell out.
        lua_pushnil(L);
        lua_pushnil(L);
    }
    std::pair<std::string, std::string> err;
    if (!ProtectedCall(h, 2, 1, &err)) {
        // Cuts the stack back to below the handler, which is the height the caller had.
        lua_settop(L, h - 1);
        throw ScriptError(module, err.first, err.second, "creating its environment");
    }
    lua_remove(L, h);
}

void LuaCore::RegisterScriptClass(std::shared_ptr<ScriptClass> cls) {
    auto& owners = TypeOwners();
    if (engine::ComponentRegistry::Has(cls->name) && !owners.count(cls->name))
        throw std::runtime_error("component type '" + cls->name +
                                 "' belongs to the app and cannot be replaced by a script");
    // Only a type coming from a different module is worth a warning; reloading the same module
    // replaces its types silently.
    if (auto it = scriptClasses.find(cls->name);
        it != scriptClasses.end() && it->second->module != cls->module)
        engine::Log::Warning("component type " + cls->name + " of module " + it->second->module +
                             " is replaced by module " + cls->module);
    // The engine's registry can outlive this core, so the factory holds it weakly. Creating a
    // component after the runtime is gone throws.
    std::weak_ptr<LuaCore> w = weak_from_this();
    engine::ComponentRegistry::Register(
        cls->name, [w, cls]() -> std::unique_ptr<engine::Component> {
            auto core = w.lock();
            if (!core)
                throw std::runtime_error("the script runtime of component type " + cls->name +
                                         " is gone");
            return std::make_unique<ScriptComponent>(core, cls);
        });
    owners[cls->name] = this;
    scriptClasses[cls->name] = std::move(cls);
}

void LuaCore::UnregisterScriptClass(const std::string& name) {
    auto& owners = TypeOwners();
    // Another runtime may have registered the name since; its entry in the shared registry is then
    // left in place and only this core's record goes.
    if (auto it = owners.find(name); it != owners.end() && it->second == this) {
        engine::ComponentRegistry::Unregister(name);
        owners.erase(it);
    }
    scriptClasses.erase(name);
}

}  // namespace detail

// ---- names ----

std::string ToString(HomologousImageMode mode) {
    switch (mode) {
        case HomologousImageMode::Consistent:
            return "Consistent";
        case HomologousImageMode::SuperSet:
            return "SuperSet";
    }
    // A number cast to the enum can match no name, and the message then shows that number.
    return std::to_string(static_cast<int32_t>(mode));
}

std::string ToString(LoadImageErrorCode code) {
    switch (code) {
        case LoadImageErrorCode::Success:
            return "Success";
        case LoadImageErrorCode::BadImage:
            return "BadImage";
        case LoadImageErrorCode::NotImplemented:
            return "NotImplemented";
        case LoadImageErrorCode::NoCompiledModule:
            return "NoCompiledModule";
        case LoadImageErrorCode::OnlyCompiledModules:
            return "OnlyCompiledModules";
        case LoadImageErrorCode::AlreadySupplemented:
            return "AlreadySupplemented";
        case LoadImageErrorCode::InvalidMode:
            return "InvalidMode";
    }
    return std::to_string(static_cast<int32_t>(code));
}

// ---- ScriptRuntime ----

ScriptRuntime::ScriptRuntime() : core_(std::make_shared<LuaCore>()) {
    // The order matters: binding and the libraries need a started core, since both work on its Lua
    // state and the prelude's functions.
    core_->Start();
    binder_ = std::make_unique<Binder>(core_);
    detail::BindEngine(*binder_, *core_);
    LoadCompiledLibraries(*core_);
    core_->EnsurePump();
}

ScriptRuntime::~ScriptRuntime() {
    // The names are copied first because unregistering erases from the map being walked. The types
    // have to go by hand: the registry is process-wide, and live components can keep the core
    // itself alive beyond this object.
    std::vector<std::string> names;
    for (const auto& [name, cls] : core_->scriptClasses) names.push_back(name);
    for (const auto& n : names) core_->UnregisterScriptClass(n);
}

ScriptRuntime& ScriptRuntime::Current() {
    // Lives until ResetCurrent() deletes it, which leaves references obtained earlier dangling.
    if (!g_current) g_current = new ScriptRuntime();
    return *g_current;
}

void ScriptRuntime::ResetCurrent() {
    delete g_current;
    g_current = nullptr;
}

void ScriptRuntime::SetDefaultLimits(const ScriptLimits& limits) {
    DefaultLimitsSetting() = limits;
}

ScriptLimits ScriptRuntime::DefaultLimits() {
    return DefaultLimitsSetting();
}

void ScriptRuntime::SetLimits(const ScriptLimits& limits) {
    core_->SetLimits(limits);
}

const ScriptLimits& ScriptRuntime::limits() const {
    return core_->limits;
}

ScriptUsage ScriptRuntime::usage() const {
    return {core_->memory.used, core_->memory.peak, core_->peakCallInstructions};
}

Binder& ScriptRuntime::binder() {
    return *binder_;
}

const std::string& ScriptRuntime::lastSupplementDetail() const {
    return core_->lastSupplementDetail;
}

std::vector<std::string> ScriptRuntime::CompiledModuleNames() const {
    return core_->libraryOrder;
}

bool ScriptRuntime::IsSupplemented(std::string_view module) const {
    const detail::CompiledLibrary* lib = FindLibrary(*core_, module);
    return lib && lib->supplemented;
}

bool ScriptRuntime::IsLoaded(std::string_view module) const {
    // Needs the exact name, unlike IsSupplemented, which also tries it with ".dll" added.
    return core_->modules.count(module) != 0;
}

// Checks go from cheap to costly, and the library is marked as supplemented last, so a refusal
// leaves it open to another attempt. The reason for a refusal stays readable through
// lastSupplementDetail until the next call clears it.
LoadImageErrorCode ScriptRuntime::LoadMetadataForAOTAssembly(const std::vector<uint8_t>& bytes,
                                                             HomologousImageMode mode) {
    auto& detailText = core_->lastSupplementDetail;
    detailText.clear();
    auto fail = [&](LoadImageErrorCode code, std::string why) {
        detailText = std::move(why);
        return code;
    };
    // The mode may come from a plain number, so values outside the two names are turned down
    // before the bytes are read.
    if (mode != HomologousImageMode::Consistent && mode != HomologousImageMode::SuperSet)
        return fail(LoadImageErrorCode::InvalidMode,
                    "mode " + ToString(mode) + " is not a supplement mode");
    auto decoded = ModuleImage::Decode(bytes);
    if (decoded.problem == ImageProblem::Unsupported)
        return fail(LoadImageErrorCode::NotImplemented, decoded.error);
    if (decoded.problem != ImageProblem::None)
        return fail(LoadImageErrorCode::BadImage, decoded.error);
    const ModuleImage& img = *decoded.image;
    if (img.kind != ModuleKind::Library)
        return fail(
            LoadImageErrorCode::OnlyCompiledModules,
            img.name + " is a " + std::string(ToString(img.kind)) + " module, not a library");
    auto libIt = core_->libraries.find(img.name);
    if (libIt == core_->libraries.end())
        return fail(LoadImageErrorCode::NoCompiledModule,
                    "no compiled-in module named " + img.name);
    detail::CompiledLibrary& lib = libIt->second;
    // A library takes metadata once; after a success, further images for it are refused whatever
    // they contain.
    if (lib.supplemented)
        return fail(LoadImageErrorCode::AlreadySupplemented,
                    img.name + " already has its metadata");

    // Compared first: the image's exports are fingerprinted in a runtime of
    // their own (the compiled libraries and nothing else: no service
    // interface, nothing of this runtime, print silenced), so the code of an
    // image that is refused never runs here.
    std::map<std::string, uint64_t> fingerprints;
    {
        auto scratch = std::make_shared<LuaCore>();
        // Set before Start, so that the libraries and the image run under the same limits as in
        // this runtime.
        scratch->SetLimits(core_->limits);
        scratch->quiet = true;
        scratch->Start();
        LoadCompiledLibraries(*scratch);
        // The scratch core ends with this block; the fingerprints are plain numbers and outlive
        // it.
        if (auto why = RunLibraryCode(*scratch, img, &fingerprints))
            return fail(LoadImageErrorCode::BadImage, *why);
    }
    const bool superset = mode == HomologousImageMode::SuperSet;
    std::string diff = Differences(lib.fingerprints, fingerprints, superset);
    if (!diff.empty())
        return fail(LoadImageErrorCode::BadImage,
                    img.name + " is not the compiled module (" + ToString(mode) + "): " + diff);

    lua_State* L = core_->L;
    StackGuard guard(L);
    if (img.metadata.empty()) {
        // An image without metadata still counts as a supplement, and Shell.Metadata then gives an
        // empty table instead of nil.
        lua_newtable(L);
    } else if (auto why = LoadDataChunk(img.metadata, "=" + img.name + " metadata", L,
                                        core_->limits)) {
        return fail(LoadImageErrorCode::BadImage, *why);
    }
    int metadata = lua_gettop(L);

    // Accepted. Only a superset with exports of its own has anything to add:
    // its code runs here now, and must give what was compared.
    if (superset && fingerprints.size() > lib.fingerprints.size()) {
        std::map<std::string, uint64_t> again;
        if (auto why = RunLibraryCode(*core_, img, &again))
            return fail(LoadImageErrorCode::BadImage, *why);
        // The code could behave differently on a second run, and then what would be merged is not
        // what was compared.
        if (again != fingerprints)
            return fail(LoadImageErrorCode::BadImage,
                        img.name + " gives other exports when run again");
        int exports = lua_gettop(L);
        core_->PushRef(lib.exportsRef);
        std::set<const void*> seen;
        // The compiled export table is extended in place, so modules that already hold it see the
        // new names too. What it already had is not replaced.
        MergeMissing(L, lua_gettop(L), exports, seen);
        lua_pop(L, 1);
    }
    // Ref takes the top value, and after a merge that is the image's export table, so the metadata
    // is copied up first.
    lua_pushvalue(L, metadata);
    lib.metadataRef = core_->Ref();
    lib.supplemented = true;
    return LoadImageErrorCode::Success;
}

// Replaces an earlier module of the same name only after the new chunk has run, so an image that
// fails to decode, compile or run leaves the old one registered.
std::shared_ptr<ModuleHandle> ScriptRuntime::LoadModule(const std::vector<uint8_t>& bytes) {
    core_->EnsurePump();
    auto decoded = ModuleImage::Decode(bytes);
    // The image could not be read, so there is no module name to report.
    if (decoded.problem != ImageProblem::None)
        throw ScriptError("", "bad module image: " + decoded.error, "", "loading");
    const ModuleImage& img = *decoded.image;
    if (img.kind != ModuleKind::HotUpdate)
        throw ScriptError(img.name,
                          "is a library module; its image supplements the compiled module", "",
                          "loading");

    lua_State* L = core_->L;
    StackGuard guard(L);
    core_->PushNewEnvironment(img.name, true);
    int env = lua_gettop(L);
    if (auto err = core_->LoadText(img.code, "=" + img.name))
        throw ScriptError(img.name, *err, "", "loading");
    // Shell.Component looks at the back of this list to tell whether its module is still loading.
    core_->loading.push_back({img.name, {}});
    std::pair<std::string, std::string> err;
    bool ok = RunChunk(*core_, env, 1, &err);
    // Taken off before the result is looked at, so a failed chunk leaves no context behind and its
    // queued types are dropped with it.
    LuaCore::LoadContext ctx = std::move(core_->loading.back());
    core_->loading.pop_back();
    if (!ok) throw ScriptError(img.name, err.first, err.second, "loading");

    detail::LoadedModule mod;
    mod.name = img.name;
    mod.version = img.version;
    // A chunk that returns nothing yields nil here, and no reference is made for it.
    if (!lua_isnil(L, -1)) mod.resultRef = core_->Ref();
    lua_pushvalue(L, env);
    mod.envRef = core_->Ref();
    for (auto& cls : ctx.pending) {
        // Copied because the class is moved away on the next line.
        std::string name = cls->name;
        core_->RegisterScriptClass(std::move(cls));
        // A type declared twice in one chunk is registered twice, the later one winning, but
        // listed once.
        if (std::find(mod.types.begin(), mod.types.end(), name) == mod.types.end())
            mod.types.push_back(name);
    }
    // Old types go only after the new ones are registered, and those that were declared again are
    // skipped. With A and B before and B and C now, only A is unregistered; removing B as well
    // would undo its new registration.
    if (auto old = core_->modules.find(img.name); old != core_->modules.end()) {
        for (const auto& t : old->second.types)
            if (std::find(mod.types.begin(), mod.types.end(), t) == mod.types.end())
                core_->UnregisterScriptClass(t);
        core_->Unref(old->second.envRef);
        core_->Unref(old->second.resultRef);
        core_->modules.erase(old);
    }
    // Filled from copies, since the module record itself is moved into the map below.
    auto handle = std::make_shared<ModuleHandle>();
    handle->name = mod.name;
    handle->version = mod.version;
    handle->componentTypes = mod.types;
    core_->modules[img.name] = std::move(mod);
    return handle;
}

// Runs the library's code in this runtime's own state, though without Shell, and keeps none of its
// exports. The pairs come out in name order.
std::vector<std::pair<std::string, uint64_t>> ScriptRuntime::ExportFingerprints(
    const ModuleImage& library) {
    lua_State* L = core_->L;
    StackGuard guard(L);
    core_->PushNewEnvironment(library.name, false);
    int env = lua_gettop(L);
    if (auto err = core_->LoadText(library.code, "=" + library.name))
        throw ScriptError(library.name, *err, "", "fingerprinting");
    std::pair<std::string, std::string> err;
    if (!RunChunk(*core_, env, 1, &err))
        throw ScriptError(library.name, err.first, err.second, "fingerprinting");
    if (!lua_istable(L, -1))
        throw ScriptError(library.name, "code returns no export table", "", "fingerprinting");
    auto fps = core_->Fingerprints(-1);
    return {fps.begin(), fps.end()};
}

// Compiles without running and gives nullopt when the text is valid; the guard drops the compiled
// chunk.
std::optional<std::string> ScriptRuntime::CheckSyntax(const std::string& chunkName,
                                                      const std::string& code) {
    StackGuard guard(core_->L);
    return core_->LoadText(code, "=" + chunkName);
}

}  // namespace plat::script
