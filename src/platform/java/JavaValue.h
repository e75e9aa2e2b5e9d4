// Values that cross the Java boundary: boxed arguments, result types, results
// and the error a failed Java call raises.
#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace plat::java {

// One boxed argument: text (java.lang.String), int32 (int) or bool (boolean).
// Other numeric types do not convert, so a 64-bit value cannot slip through
// (callers turn it into decimal text first).
class JavaArg {
public:
    using Value = std::variant<std::string, int32_t, bool>;

    JavaArg(std::string text) : value_(std::move(text)) {}
    JavaArg(const char* text) : value_(std::string(text)) {}
    template <typename T>
    requires std::same_as<T, int32_t> JavaArg(T number) : value_(number) {}
    template <typename T>
    requires std::same_as<T, bool> JavaArg(T flag) : value_(flag) {}

    const Value& value() const { return value_; }
    bool isText() const { return std::holds_alternative<std::string>(value_); }
    bool isInt() const { return std::holds_alternative<int32_t>(value_); }
    bool isBool() const { return std::holds_alternative<bool>(value_); }
    // Throw std::bad_variant_access for another kind.
    const std::string& text() const { return std::get<std::string>(value_); }
    int32_t number() const { return std::get<int32_t>(value_); }
    bool flag() const { return std::get<bool>(value_); }

    // The JNI type descriptor: "Ljava/lang/String;", "I" or "Z".
    std::string_view Descriptor() const;

    bool operator==(const JavaArg&) const = default;

private:
    Value value_;
};

using JavaArgs = std::vector<JavaArg>;

enum class JavaType { Void, Bool, Int, String };

// The JNI descriptor of a result type: "V", "Z", "I", "Ljava/lang/String;".
std::string_view Descriptor(JavaType type);
std::string_view ToString(JavaType type);
// "(Ljava/lang/String;I)Z" from the arguments and the result type.
std::string MethodSignature(const JavaArgs& args, JavaType result);

// A result: nothing (void), bool, int32, or a text that is absent for a Java null.
using JavaValue = std::variant<std::monostate, bool, int32_t, std::optional<std::string>>;

// The result type a value carries.
JavaType TypeOf(const JavaValue& value);

// A failed Java call: an exception thrown by the Java code, a missing class,
// constructor or method. what() names the class, the method and the Java message.
class JavaError : public std::runtime_error {
public:
    JavaError(std::string className, std::string method, std::string javaMessage,
              std::string signature = {});

    const std::string& className() const { return className_; }
    const std::string& method() const { return method_; }
    // The Java side's text: the throwable's toString() ("java.lang.X: message").
    const std::string& javaMessage() const { return javaMessage_; }

private:
    std::string className_;
    std::string method_;
    std::string javaMessage_;
};

}  // namespace plat::java
