// Exposes C++ to script code under dotted names below the `Shell` table that
// every hot-update module sees (Shell.GameDefine.isVersion,
// Shell.SdkMgr.Instance:ShowRewardVideoAd(...)).
//
//   binder.Function("GameDefine.Debug.Log", &Game::Debug::Log);
//   binder.Variable("GameDefine.isVersion", &Game::GameDefine::isVersion);
//   binder.Property("GameDefine.ServerURL", &Game::GameDefine::ServerURL);   // read-only
//   binder.Class<SDK::SdkMgr>("SDK.SdkMgr")
//       .Method("ShowRewardVideoAd", &SDK::SdkMgr::ShowRewardVideoAd)
//       .Property("clientInfo", [](SDK::SdkMgr& m) { return m.GetClientInfo(); });
//   binder.Property("SdkMgr.Instance", [] () -> SDK::SdkMgr& { return SDK::SdkMgr::Instance(); });
//
// Arguments and results convert as Convert.h describes. A C++ exception thrown
// by a bound function becomes a script error that the script can catch with
// pcall. Binding the same name again with a different argument count adds an
// overload chosen by the number of arguments. Everything runs on the main thread.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "platform/script/Convert.h"

namespace plat::script {

namespace detail {
class LuaCore;
// The engine's component base named through T: the type is looked at only where
// a component class is bound, so this header needs no definition of it.
template <typename T>
struct ComponentBaseOf {
    using type = engine::Component;
};
}  // namespace detail

class Binder;

template <typename T>
class ClassBinder {
public:
    ClassBinder(Binder& binder, std::string path) : binder_(binder), path_(std::move(path)) {}

    // A member function (of T or a base of T), or a callable whose first
    // parameter is T& (or T*); called as obj:Name(...).
    template <typename M>
    ClassBinder& Method(std::string_view name, M method);

    // Read-only: a getter member function, or a callable taking T&.
    // Read/write: a data member pointer, or a getter and a setter
    // (member function or callable taking T& and the value).
    template <typename G>
    ClassBinder& Property(std::string_view name, G getter);
    template <typename G, typename S>
    ClassBinder& Property(std::string_view name, G getter, S setter);

    // <path>.new([fields]): a new, script-owned object, its fields set from the table.
    ClassBinder& Constructor();

    Binder& binder() { return binder_; }

private:
    template <typename G>
    static detail::PropertyGetterFn MakeGetter(G getter);
    template <typename S>
    static detail::PropertySetterFn MakeSetter(S setter);

    Binder& binder_;
    std::string path_;
};

namespace detail {
template <typename T>
T* SelfOf(ScriptStack& s, int slot) {
    return Arg<T&>::Get(s, slot);
}
}  // namespace detail

class Binder {
public:
    explicit Binder(std::shared_ptr<detail::LuaCore> core) : core_(std::move(core)) {}

    // A free function, function pointer, lambda or std::function.
    template <typename F>
    Binder& Function(std::string_view path, F fn) {
        using Sig = detail::Callable<std::decay_t<F>>;
        AddFunction(path, Arity(typename Sig::Args{}), detail::MakeFreeNative(std::move(fn)));
        return *this;
    }

    // Read-only static property from a getter (function pointer or callable without arguments).
    template <typename G>
    Binder& Property(std::string_view path, G getter) {
        AddStaticProperty(path, MakeStaticGetter(std::move(getter)), {});
        return *this;
    }
    // Read/write static property: getter and a setter taking the value.
    template <typename G, typename S>
    Binder& Property(std::string_view path, G getter, S setter) {
        using Sig = detail::Callable<std::decay_t<S>>;
        AddStaticProperty(path, MakeStaticGetter(std::move(getter)),
                          MakeStaticSetter(std::move(setter), typename Sig::Args{}));
        return *this;
    }
    // A static variable, read and written in place.
    template <typename V>
    Binder& Variable(std::string_view path, V* variable) {
        AddStaticProperty(
            path, [variable](ScriptStack& s) { Convert<V>::Push(s, *variable); },
            [variable](ScriptStack& s, int value) { *variable = Convert<V>::Get(s, value); });
        return *this;
    }
    // A value fixed at binding time.
    template <typename V>
    Binder& Constant(std::string_view path, V value) {
        AddStaticProperty(path, [value](ScriptStack& s) { Convert<V>::Push(s, value); }, {});
        return *this;
    }

    // Declares T as a bound class; `path` names its table (for Constructor and
    // static members) and its last segment names the class in messages.
    // Components get the methods of the built-in Component class too.
    template <typename T>
    ClassBinder<T> Class(std::string_view path) {
        const std::type_info* base = nullptr;
        if constexpr (std::is_base_of_v<engine::Component, T> &&
                      !std::is_same_v<T, engine::Component>)
            base = &typeid(typename detail::ComponentBaseOf<T>::type);
        DeclareClass(typeid(T), path, base, std::is_base_of_v<engine::Component, T>,
                     std::is_same_v<T, engine::GameObject>);
        return ClassBinder<T>(*this, std::string(path));
    }

    // True when something is bound at `path`.
    bool Has(std::string_view path) const;

    // ---- used by ClassBinder ----
    void AddMethod(const std::type_info& type, std::string_view name, int arity, NativeFunction fn);
    void AddClassProperty(const std::type_info& type, std::string_view name,
                          detail::PropertyGetterFn get, detail::PropertySetterFn set);
    void AddFunction(std::string_view path, int arity, NativeFunction fn);
    void AddStaticProperty(std::string_view path, detail::StaticGetterFn get,
                           detail::StaticSetterFn set);

    template <typename... A>
    static constexpr int Arity(detail::TypeList<A...>) {
        return static_cast<int>(sizeof...(A));
    }

private:
    void DeclareClass(const std::type_info& type, std::string_view path, const std::type_info* base,
                      bool isComponent, bool isGameObject);

    template <typename G>
    static detail::StaticGetterFn MakeStaticGetter(G getter) {
        using Sig = detail::Callable<std::decay_t<G>>;
        using R = typename Sig::Ret;
        return [getter = std::move(getter)](ScriptStack& s) mutable {
            detail::PushResult<R>(s, getter());
        };
    }
    template <typename S, typename V>
    static detail::StaticSetterFn MakeStaticSetter(S setter, detail::TypeList<V>) {
        return [setter = std::move(setter)](ScriptStack& s, int value) mutable {
            auto st = detail::Arg<V>::Get(s, value);
            setter(detail::Arg<V>::Pass(st));
        };
    }

    std::shared_ptr<detail::LuaCore> core_;
};

// ---- ClassBinder ----

template <typename T>
template <typename M>
ClassBinder<T>& ClassBinder<T>::Method(std::string_view name, M method) {
    if constexpr (std::is_member_function_pointer_v<M>) {
        using Sig = detail::MemberFn<M>;
        static_assert(std::is_base_of_v<typename Sig::Class, T>, "method of another class");
        auto call = [method]<typename... A>(detail::TypeList<A...>) {
            return [method](T& self, A... args) ->
                   typename Sig::Ret { return (self.*method)(std::forward<A>(args)...); };
        }(typename Sig::Args{});
        using CallSig = detail::Callable<decltype(call)>;
        binder_.AddMethod(
            typeid(T), name, 1 + Binder::Arity(typename Sig::Args{}),
            detail::MakeNative<typename CallSig::Ret>(std::move(call), typename CallSig::Args{}));
    } else {
        using Sig = detail::Callable<std::decay_t<M>>;
        binder_.AddMethod(
            typeid(T), name, Binder::Arity(typename Sig::Args{}),
            detail::MakeNative<typename Sig::Ret>(std::move(method), typename Sig::Args{}));
    }
    return *this;
}

template <typename T>
template <typename G>
detail::PropertyGetterFn ClassBinder<T>::MakeGetter(G getter) {
    return [getter](ScriptStack& s, int self) {
        T& obj = *detail::SelfOf<T>(s, self);
        if constexpr (std::is_member_object_pointer_v<G>) {
            // Fields are read as values: a nested record is copied, not aliased.
            using V = std::remove_cvref_t<decltype(obj.*getter)>;
            detail::PushResult<const V&>(s, obj.*getter);
        } else if constexpr (std::is_member_function_pointer_v<G>) {
            using R = typename detail::MemberFn<G>::Ret;
            detail::PushResult<R>(s, (obj.*getter)());
        } else {
            using R = typename detail::Callable<std::decay_t<G>>::Ret;
            detail::PushResult<R>(s, getter(obj));
        }
    };
}

template <typename T>
template <typename S>
detail::PropertySetterFn ClassBinder<T>::MakeSetter(S setter) {
    return [setter](ScriptStack& s, int self, int value) {
        T& obj = *detail::SelfOf<T>(s, self);
        if constexpr (std::is_member_object_pointer_v<S>) {
            using V = std::remove_cvref_t<decltype(obj.*setter)>;
            obj.*setter = Convert<V>::Get(s, value);
        } else if constexpr (std::is_member_function_pointer_v<S>) {
            auto apply = [&]<typename V>(detail::TypeList<V>) {
                auto st = detail::Arg<V>::Get(s, value);
                (obj.*setter)(detail::Arg<V>::Pass(st));
            };
            apply(typename detail::MemberFn<S>::Args{});
        } else {
            auto apply = [&]<typename Self, typename V>(detail::TypeList<Self, V>) {
                auto st = detail::Arg<V>::Get(s, value);
                setter(obj, detail::Arg<V>::Pass(st));
            };
            apply(typename detail::Callable<std::decay_t<S>>::Args{});
        }
    };
}

template <typename T>
template <typename G>
ClassBinder<T>& ClassBinder<T>::Property(std::string_view name, G getter) {
    detail::PropertySetterFn set;
    if constexpr (std::is_member_object_pointer_v<G>) set = MakeSetter(getter);
    binder_.AddClassProperty(typeid(T), name, MakeGetter(getter), std::move(set));
    return *this;
}

template <typename T>
template <typename G, typename S>
ClassBinder<T>& ClassBinder<T>::Property(std::string_view name, G getter, S setter) {
    binder_.AddClassProperty(typeid(T), name, MakeGetter(std::move(getter)),
                             MakeSetter(std::move(setter)));
    return *this;
}

template <typename T>
ClassBinder<T>& ClassBinder<T>::Constructor() {
    static_assert(std::is_default_constructible_v<T>, "Constructor needs a default constructor");
    binder_.AddFunction(path_ + ".new", 1, [](ScriptStack& s) -> int {
        auto obj = std::make_shared<T>();
        if (s.ArgCount() >= 1 && !s.IsNil(s.Arg(1))) {
            if (s.Type(s.Arg(1)) != ScriptType::Table)
                throw s.ArgError(s.Arg(1), "table of fields");
            detail::FillFromTable(s, s.Arg(1), typeid(T), obj.get());
        }
        s.PushShared(typeid(T), std::move(obj));
        return 1;
    });
    return *this;
}

}  // namespace plat::script
