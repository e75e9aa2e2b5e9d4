// Value conversion between C++ and the script, one specialisation per kind:
// bool, integers, floating point, enums, texts, optional values, byte arrays
// (script strings), lists and text-keyed maps (tables), callbacks, object
// handles (GameObject and components weakly, bound classes by pointer, shared
// pointer or value). A class type without its own specialisation is a bound
// class (see Binder::Class): by value it is copied into a shared handle, and
// from the script it is taken from a handle or built from a table of fields.
#pragma once
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/engine/OrderedMap.h"
#include "platform/json/Record.h"
#include "platform/json/Value.h"
#include "platform/script/ScriptStack.h"

namespace plat::engine {
class Component;
class GameObject;
}  // namespace plat::engine

namespace plat::script {

template <typename T, typename Enable = void>
struct Convert;

namespace detail {
std::string BoundClassName(const ScriptStack& s, const std::type_info& type);
// Sets the fields of `target` (a bound class of `type`) from the table at `slot`.
void FillFromTable(ScriptStack& s, int slot, const std::type_info& type, void* target);
[[noreturn]] void ThrowDestroyed(const ScriptStack& s, int slot, const ObjectBox& box);

// The live object of bound class U that `box` (the value at `slot`) holds.
// Throws the argument error when there is no box or it holds another class,
// and the destroyed error when its object was released.
template <typename U>
U* BoxedObject(ScriptStack& s, int slot, const ObjectBox* box) {
    if (!box || !box->Is(typeid(U))) throw s.ArgError(slot, BoundClassName(s, typeid(U)));
    auto* p = static_cast<U*>(box->Target());
    if (!p) ThrowDestroyed(s, slot, *box);
    return p;
}

template <typename T>
inline constexpr bool kIsEngineObject = std::is_same_v<std::remove_cv_t<T>, engine::GameObject> ||
                                        std::is_base_of_v<engine::Component, std::remove_cv_t<T>>;
}  // namespace detail

// ---- bound classes by value (the primary template) ----
template <typename T, typename Enable>
struct Convert {
    static_assert(std::is_class_v<T>, "no script conversion for this type");
    static constexpr bool kBoundClass = true;
    static T Get(ScriptStack& s, int slot) {
        if (const ObjectBox* box = s.ToObject(slot)) return *detail::BoxedObject<T>(s, slot, box);
        if constexpr (std::is_default_constructible_v<T>) {
            if (s.Type(slot) == ScriptType::Table) {
                T value{};
                detail::FillFromTable(s, slot, typeid(T), &value);
                return value;
            }
        }
        throw s.ArgError(slot, detail::BoundClassName(s, typeid(T)));
    }
    static void Push(ScriptStack& s, const T& v) {
        s.PushShared(typeid(T), std::make_shared<T>(v));
    }
};

template <>
struct Convert<bool> {
    static constexpr bool kBoundClass = false;
    static bool Get(ScriptStack& s, int slot) { return s.ToBool(slot); }
    static void Push(ScriptStack& s, bool v) { s.PushBool(v); }
};

template <typename T>
struct Convert<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr bool kBoundClass = false;
    static T Get(ScriptStack& s, int slot) {
        int64_t v = s.ToInteger(slot);
        if constexpr (std::is_signed_v<T>) {
            if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
                v > static_cast<int64_t>(std::numeric_limits<T>::max()))
                throw s.ArgError(slot, "integer in range");
        } else {
            if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<T>::max())
                throw s.ArgError(slot, "non-negative integer in range");
        }
        return static_cast<T>(v);
    }
    static void Push(ScriptStack& s, T v) { s.PushInteger(static_cast<int64_t>(v)); }
};

template <typename T>
struct Convert<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr bool kBoundClass = false;
    static T Get(ScriptStack& s, int slot) { return static_cast<T>(s.ToNumber(slot)); }
    static void Push(ScriptStack& s, T v) { s.PushNumber(static_cast<double>(v)); }
};

template <typename T>
struct Convert<T, std::enable_if_t<std::is_enum_v<T>>> {
    static constexpr bool kBoundClass = false;
    using U = std::underlying_type_t<T>;
    static T Get(ScriptStack& s, int slot) { return static_cast<T>(Convert<U>::Get(s, slot)); }
    static void Push(ScriptStack& s, T v) {
        s.PushInteger(static_cast<int64_t>(static_cast<U>(v)));
    }
};

template <>
struct Convert<std::string> {
    static constexpr bool kBoundClass = false;
    static std::string Get(ScriptStack& s, int slot) { return s.ToString(slot); }
    static void Push(ScriptStack& s, const std::string& v) { s.PushString(v); }
};

template <>
struct Convert<std::string_view> {
    static constexpr bool kBoundClass = false;
    static std::string Get(ScriptStack& s, int slot) { return s.ToString(slot); }
    static void Push(ScriptStack& s, std::string_view v) { s.PushString(v); }
};

template <>
struct Convert<const char*> {
    static constexpr bool kBoundClass = false;
    static std::string Get(ScriptStack& s, int slot) { return s.ToString(slot); }
    static void Push(ScriptStack& s, const char* v) {
        if (v)
            s.PushString(v);
        else
            s.PushNil();
    }
};

// Byte arrays travel as script strings (which hold any bytes).
template <>
struct Convert<std::vector<uint8_t>> {
    static constexpr bool kBoundClass = false;
    static std::vector<uint8_t> Get(ScriptStack& s, int slot) { return s.ToBytes(slot); }
    static void Push(ScriptStack& s, const std::vector<uint8_t>& v) {
        s.PushString(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    }
};

// An absent value is nil.
template <typename T>
struct Convert<std::optional<T>> {
    static constexpr bool kBoundClass = false;
    static std::optional<T> Get(ScriptStack& s, int slot) {
        if (s.IsNil(slot)) return std::nullopt;
        return Convert<T>::Get(s, slot);
    }
    static void Push(ScriptStack& s, const std::optional<T>& v) {
        if (v)
            Convert<T>::Push(s, *v);
        else
            s.PushNil();
    }
};

template <typename T>
struct Convert<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
    static constexpr bool kBoundClass = false;
    static std::vector<T> Get(ScriptStack& s, int slot) {
        if (s.Type(slot) != ScriptType::Table) throw s.ArgError(slot, "table");
        std::vector<T> out;
        s.ForEachItem(slot, [&](int item) { out.push_back(Convert<T>::Get(s, item)); });
        return out;
    }
    static void Push(ScriptStack& s, const std::vector<T>& v) {
        int t = s.NewTable(static_cast<int>(v.size()), 0);
        int64_t i = 0;
        for (const auto& e : v) {
            Convert<T>::Push(s, e);
            s.SetItem(t, ++i);
        }
    }
};

template <typename M, typename V>
struct MapConvert {
    static constexpr bool kBoundClass = false;
    static M Get(ScriptStack& s, int slot) {
        if (s.Type(slot) != ScriptType::Table) throw s.ArgError(slot, "table");
        M out;
        s.ForEachField(slot, [&](const std::string& key, int value) {
            if constexpr (requires(M m) { m.Set(key, Convert<V>::Get(s, value)); }) {
                out.Set(key, Convert<V>::Get(s, value));
            } else {
                out[key] = Convert<V>::Get(s, value);
            }
        });
        return out;
    }
    static void Push(ScriptStack& s, const M& m) {
        int t = s.NewTable(0, static_cast<int>(m.size()));
        for (const auto& [k, v] : m) {
            Convert<V>::Push(s, v);
            s.SetField(t, k);
        }
    }
};
template <typename V>
struct Convert<std::map<std::string, V>> : MapConvert<std::map<std::string, V>, V> {};
template <typename V>
struct Convert<std::map<std::string, V, std::less<>>>
    : MapConvert<std::map<std::string, V, std::less<>>, V> {};
template <typename V>
struct Convert<engine::OrderedMap<std::string, V>>
    : MapConvert<engine::OrderedMap<std::string, V>, V> {};

template <>
struct Convert<LuaFunction> {
    static constexpr bool kBoundClass = false;
    static LuaFunction Get(ScriptStack& s, int slot) { return s.ToFunction(slot); }
    static void Push(ScriptStack& s, const LuaFunction& f) { s.PushFunction(f); }
};

// ---- object pointers ----
template <typename T>
struct Convert<T*, std::enable_if_t<std::is_same_v<std::remove_cv_t<T>, engine::GameObject>>> {
    static constexpr bool kBoundClass = false;
    static T* Get(ScriptStack& s, int slot) {
        if (s.IsNil(slot)) return nullptr;
        const ObjectBox* box = s.ToObject(slot);
        if (!box || box->kind() != ObjectBox::Kind::GameObject)
            throw s.ArgError(slot, "GameObject");
        auto* go = box->LiveGameObject();
        if (!go) detail::ThrowDestroyed(s, slot, *box);
        return go;
    }
    static void Push(ScriptStack& s, T* go) {
        s.PushGameObject(const_cast<engine::GameObject*>(go));
    }
};

template <typename T>
struct Convert<T*, std::enable_if_t<std::is_base_of_v<engine::Component, std::remove_cv_t<T>>>> {
    static constexpr bool kBoundClass = false;
    using U = std::remove_cv_t<T>;
    static T* Get(ScriptStack& s, int slot) {
        if (s.IsNil(slot)) return nullptr;
        engine::Component* c = s.ToComponent(slot);
        if (!c) {
            if (const ObjectBox* box = s.ToObject(slot);
                box && box->kind() == ObjectBox::Kind::Component)
                detail::ThrowDestroyed(s, slot, *box);
            throw s.ArgError(slot, "component");
        }
        if constexpr (std::is_same_v<U, engine::Component>) {
            return c;
        } else {
            auto* t = dynamic_cast<U*>(c);
            if (!t) throw s.ArgError(slot, detail::BoundClassName(s, typeid(U)));
            return t;
        }
    }
    static void Push(ScriptStack& s, T* c) {
        s.PushComponent(const_cast<engine::Component*>(static_cast<const engine::Component*>(c)));
    }
};

template <typename T>
struct Convert<T*, std::enable_if_t<std::is_class_v<T> && !detail::kIsEngineObject<T>>> {
    static constexpr bool kBoundClass = false;
    using U = std::remove_cv_t<T>;
    static T* Get(ScriptStack& s, int slot) {
        if (s.IsNil(slot)) return nullptr;
        return detail::BoxedObject<U>(s, slot, s.ToObject(slot));
    }
    static void Push(ScriptStack& s, T* p) {
        if (!p) return s.PushNil();
        s.PushRaw(typeid(U), const_cast<U*>(p));
    }
};

template <typename T>
struct Convert<std::shared_ptr<T>, std::enable_if_t<!detail::kIsEngineObject<T> &&
                                                    !plat::json::Record<std::remove_cv_t<T>>>> {
    static constexpr bool kBoundClass = false;
    using U = std::remove_cv_t<T>;
    static std::shared_ptr<T> Get(ScriptStack& s, int slot) {
        if (s.IsNil(slot)) return nullptr;
        const ObjectBox* box = s.ToObject(slot);
        U* p = detail::BoxedObject<U>(s, slot, box);
        // A handle that does not own its object yields a non-owning pointer.
        return std::shared_ptr<T>(box->SharedOwner(), p);
    }
    static void Push(ScriptStack& s, const std::shared_ptr<T>& p) {
        if (!p) return s.PushNil();
        s.PushShared(typeid(U), std::const_pointer_cast<U>(p));
    }
};

// A handle to an object that a static `instance` field names: it stays usable
// while `current()` still returns the same object and reports it destroyed after.
//   binder.Property("VersionMgr.instance", [] {
//       return Tracked<VersionMgr>{VersionMgr::instance, [] { return VersionMgr::instance; }};
//   });
template <typename T>
struct Tracked {
    T* object = nullptr;
    std::function<T*()> current;
};

template <typename T>
struct Convert<Tracked<T>> {
    static constexpr bool kBoundClass = false;
    static Tracked<T> Get(ScriptStack& s, int slot) {
        T* p = Convert<T*>::Get(s, slot);
        return {p, [p] { return p; }};
    }
    static void Push(ScriptStack& s, const Tracked<T>& t) {
        if (!t.object) return s.PushNil();
        s.PushTracked(typeid(T), t.object,
                      [c = t.current]() -> void* { return c ? c() : nullptr; });
    }
};

// ---- JSON values and records (the bridge's records travel as tables) ----
template <>
struct Convert<plat::json::Value> {
    static constexpr bool kBoundClass = false;
    static plat::json::Value Get(ScriptStack& s, int slot) { return s.ToJson(slot); }
    static void Push(ScriptStack& s, const plat::json::Value& v) { s.PushJson(v); }
};

// A record from a table of its fields (unknown keys ignored, a field of the
// wrong type logged and left at its default, as the JSON mapper reads); to
// the script as a new table.
template <typename T>
struct Convert<T, std::enable_if_t<plat::json::Record<T>>> {
    static constexpr bool kBoundClass = false;
    static T Get(ScriptStack& s, int slot) {
        if (s.Type(slot) != ScriptType::Table) throw s.ArgError(slot, "table of fields");
        plat::json::Value v = s.ToJson(slot);
        if (!v.IsObject()) v = plat::json::Value::MakeObject();  // {} reads as an empty array
        return plat::json::FromValue<T>(v);
    }
    static void Push(ScriptStack& s, const T& v) { s.PushJson(plat::json::ToValue(v)); }
};
template <typename T>
struct Convert<std::shared_ptr<T>, std::enable_if_t<plat::json::Record<std::remove_cv_t<T>>>> {
    static constexpr bool kBoundClass = false;
    using U = std::remove_cv_t<T>;
    static std::shared_ptr<T> Get(ScriptStack& s, int slot) {
        if (s.IsNil(slot)) return nullptr;
        return std::make_shared<U>(Convert<U>::Get(s, slot));
    }
    static void Push(ScriptStack& s, const std::shared_ptr<T>& p) {
        if (!p) return s.PushNil();
        Convert<U>::Push(s, *p);
    }
};

// ---- calling C++ from the script ----
namespace detail {

template <typename... A>
struct TypeList {};

// Signature of anything callable: function pointers, lambdas, std::function.
template <typename F, typename = void>
struct Callable;
template <typename R, typename... A>
struct Callable<R (*)(A...)> {
    using Ret = R;
    using Args = TypeList<A...>;
};
template <typename R, typename... A>
struct Callable<R (*)(A...) noexcept> : Callable<R (*)(A...)> {};
template <typename R, typename... A>
struct Callable<R(A...)> : Callable<R (*)(A...)> {};
template <typename M>
struct CallOperator;
template <typename C, typename R, typename... A>
struct CallOperator<R (C::*)(A...)> : Callable<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallOperator<R (C::*)(A...) const> : Callable<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallOperator<R (C::*)(A...) noexcept> : Callable<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct CallOperator<R (C::*)(A...) const noexcept> : Callable<R (*)(A...)> {};
template <typename F>
struct Callable<F, std::enable_if_t<std::is_class_v<F>>> : CallOperator<decltype(&F::operator())> {
};

// Signature of a member function pointer, with its class.
template <typename M>
struct MemberFn;
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...)> {
    using Class = C;
    using Ret = R;
    using Args = TypeList<A...>;
};
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...) const> : MemberFn<R (C::*)(A...)> {};
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...) noexcept> : MemberFn<R (C::*)(A...)> {};
template <typename C, typename R, typename... A>
struct MemberFn<R (C::*)(A...) const noexcept> : MemberFn<R (C::*)(A...)> {};

// How one parameter is read: references to engine objects and to bound
// objects (non-const) are passed by pointer to the live object; everything
// else is converted into a local value first.
template <typename A>
struct Arg {
    using D = std::remove_cvref_t<A>;
    static constexpr bool kByPointer =
        std::is_lvalue_reference_v<A> && std::is_class_v<D> &&
        (kIsEngineObject<D> ||
         (Convert<D>::kBoundClass && !std::is_const_v<std::remove_reference_t<A>>));
    static constexpr bool kText =
        std::is_same_v<D, std::string_view> || std::is_same_v<D, const char*>;
    using Storage = std::conditional_t<kByPointer, D*, std::conditional_t<kText, std::string, D>>;

    static Storage Get(ScriptStack& s, int slot) {
        if constexpr (kByPointer) {
            D* p = Convert<D*>::Get(s, slot);
            if (!p) throw s.ArgError(slot, BoundClassName(s, typeid(D)));
            return p;
        } else if constexpr (kText) {
            return Convert<std::string>::Get(s, slot);
        } else {
            return Convert<D>::Get(s, slot);
        }
    }
    static decltype(auto) Pass(Storage& st) {
        if constexpr (kByPointer) {
            return *st;
        } else if constexpr (std::is_same_v<D, const char*>) {
            return st.c_str();
        } else if constexpr (std::is_lvalue_reference_v<A>) {
            return static_cast<Storage&>(st);
        } else {
            return static_cast<Storage&&>(st);
        }
    }
};

// Pushes a result: a non-const reference to a bound or engine object is its
// identity (a handle); anything else is a value.
template <typename R, typename V>
void PushResult(ScriptStack& s, V&& v) {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_lvalue_reference_v<R> && std::is_class_v<D> &&
                  (kIsEngineObject<D> ||
                   (Convert<D>::kBoundClass && !std::is_const_v<std::remove_reference_t<R>>))) {
        Convert<D*>::Push(s, &v);
    } else {
        Convert<D>::Push(s, v);
    }
}

template <typename R, typename... A, typename Fn, size_t... I>
int Apply(Fn& fn, ScriptStack& s, int firstArg, TypeList<A...>, std::index_sequence<I...>) {
    std::tuple<typename Arg<A>::Storage...> st{
        Arg<A>::Get(s, s.Arg(firstArg + static_cast<int>(I)))...};
    (void)st;
    if constexpr (std::is_void_v<R>) {
        fn(Arg<A>::Pass(std::get<I>(st))...);
        return 0;
    } else {
        decltype(auto) r = fn(Arg<A>::Pass(std::get<I>(st))...);
        PushResult<R>(s, r);
        return 1;
    }
}

// A native function reading its arguments from argument `firstArg` on.
template <typename R, typename... A, typename Fn>
NativeFunction MakeNative(Fn fn, TypeList<A...> args, int firstArg = 1) {
    return [fn = std::move(fn), firstArg](ScriptStack& s) mutable -> int {
        return Apply<R>(fn, s, firstArg, TypeList<A...>{}, std::index_sequence_for<A...>{});
    };
}

template <typename F>
NativeFunction MakeFreeNative(F fn) {
    using Sig = Callable<std::decay_t<F>>;
    return MakeNative<typename Sig::Ret>(std::move(fn), typename Sig::Args{});
}

}  // namespace detail

// Script functions as C++ callbacks. An absent (nil) function gives an empty
// std::function, which callers skip. The callback always runs on the main
// thread; a void one invoked elsewhere is queued for the main thread's next frame.
template <typename R, typename... A>
struct Convert<std::function<R(A...)>> {
    static constexpr bool kBoundClass = false;
    static std::function<R(A...)> Get(ScriptStack& s, int slot) {
        LuaFunction f = s.ToFunction(slot);
        if (!f) return {};
        return [f](A... args) -> R {
            if constexpr (std::is_void_v<R>) {
                if (!f.OnMainThread()) {
                    f.Post([f, tuple = std::make_tuple(std::decay_t<A>(args)...)] {
                        std::apply([&](const auto&... a) { f.template Call<void>(a...); }, tuple);
                    });
                    return;
                }
            }
            return f.template Call<R>(args...);
        };
    }
    static void Push(ScriptStack& s, const std::function<R(A...)>& fn) {
        if (!fn) return s.PushNil();
        s.PushNative(detail::MakeNative<R>(fn, detail::TypeList<A...>{}), "callback");
    }
};

template <typename R, typename... A>
R LuaFunction::Call(const A&... args) const {
    CallFrame frame(*this);
    if (!frame.ok()) {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    (Convert<std::conditional_t<std::is_same_v<A, const char*> || std::is_array_v<A>, const char*,
                                std::remove_cv_t<A>>>::Push(frame.stack(), args),
     ...);
    bool ok = frame.Run(static_cast<int>(sizeof...(A)), std::is_void_v<R> ? 0 : 1);
    if constexpr (std::is_void_v<R>) {
        (void)ok;
    } else {
        if (!ok) return R{};
        try {
            return Convert<std::remove_cvref_t<R>>::Get(frame.stack(), frame.ResultSlot());
        } catch (const std::exception& e) {
            frame.LogConversionError(e);
            return R{};
        }
    }
}

}  // namespace plat::script
