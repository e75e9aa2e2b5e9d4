// The bridge to the app's Java side: create an object of a named Java class and
// call the static methods of its class by name, with boxed arguments and a
// typed result. Backends: JniBridge (an in-process JVM) and FakeJavaSide
// (scripted, for unit tests).
//
// Contract:
//  - Calls are synchronous and return on the calling thread; the shell makes
//    them on the engine's main thread.
//  - The method is found by its name and the signature that the argument kinds
//    and the result type give (JavaArg::Descriptor, Descriptor(JavaType)).
//  - A Java exception, a missing class, constructor or method raises JavaError,
//    which reaches the caller; nothing is retried.
//  - What the Java side answers later arrives as engine messages
//    (Engine::PostMessage), delivered on the main thread between frames.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/java/JavaValue.h"

namespace plat::java {

// A live Java object; the handle keeps it alive.
class JavaObject {
public:
    virtual ~JavaObject() = default;

    // The class name as given to JavaBridge::NewObject ("com.android.UnityInteractHelper").
    virtual const std::string& ClassName() const = 0;
    // The object's toString().
    virtual std::string ToString() = 0;
    // Calls the static method `method` of the object's class. The result holds
    // the alternative of `result` (monostate for void). Throws JavaError.
    virtual JavaValue CallStatic(const std::string& method, const JavaArgs& args,
                                 JavaType result) = 0;

    // Typed form: T is void, bool, int32_t or std::optional<std::string>.
    template <typename T>
    T Call(const std::string& method, const JavaArgs& args = {});
};

class JavaBridge {
public:
    virtual ~JavaBridge() = default;
    // A new object of `className` (dotted name) built with its constructor
    // without arguments. Throws JavaError (missing class or constructor, or an
    // exception thrown by the constructor).
    virtual std::shared_ptr<JavaObject> NewObject(const std::string& className) = 0;
};

template <typename T>
T JavaObject::Call(const std::string& method, const JavaArgs& args) {
    if constexpr (std::is_void_v<T>) {
        CallStatic(method, args, JavaType::Void);
    } else if constexpr (std::is_same_v<T, bool>) {
        return std::get<bool>(CallStatic(method, args, JavaType::Bool));
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return std::get<int32_t>(CallStatic(method, args, JavaType::Int));
    } else {
        static_assert(std::is_same_v<T, std::optional<std::string>>,
                      "Java results are void, bool, int32_t or std::optional<std::string>");
        return std::get<std::optional<std::string>>(CallStatic(method, args, JavaType::String));
    }
}

}  // namespace plat::java
