#include "platform/java/JavaValue.h"

namespace plat::java {

std::string_view JavaArg::Descriptor() const {
    if (isText()) return "Ljava/lang/String;";
    if (isInt()) return "I";
    // The variant has three kinds, so what is neither text nor int is a bool.
    return "Z";
}

std::string_view Descriptor(JavaType type) {
    switch (type) {
        case JavaType::Void:
            return "V";
        case JavaType::Bool:
            return "Z";
        case JavaType::Int:
            return "I";
        case JavaType::String:
            return "Ljava/lang/String;";
    }
    // Reached only by a value outside the enumerators.
    return "V";
}

std::string_view ToString(JavaType type) {
    switch (type) {
        case JavaType::Void:
            return "void";
        case JavaType::Bool:
            return "boolean";
        case JavaType::Int:
            return "int";
        case JavaType::String:
            return "String";
    }
    return "void";
}

// JNI matches this text exactly, with no separators between arguments. A bool and an int with a
// String result give "(ZI)Ljava/lang/String;".
std::string MethodSignature(const JavaArgs& args, JavaType result) {
    std::string sig = "(";
    for (const auto& a : args) sig += a.Descriptor();
    sig += ")";
    sig += Descriptor(result);
    return sig;
}

JavaType TypeOf(const JavaValue& value) {
    // The numbers are positions in JavaValue, so reordering its alternatives means changing them
    // here. A Java null is an empty optional at index 3 and still counts as String.
    switch (value.index()) {
        case 1:
            return JavaType::Bool;
        case 2:
            return JavaType::Int;
        case 3:
            return JavaType::String;
        default:
            return JavaType::Void;
    }
}

namespace {
std::string ErrorText(const std::string& cls, const std::string& method, const std::string& msg,
                      const std::string& sig) {
    return "Java call " + cls + "." + method + sig + " failed: " + msg;
}
}  // namespace

// The base class is initialised first, so ErrorText() reads the strings before they are moved into
// the members. The signature survives only inside what().
JavaError::JavaError(std::string className, std::string method, std::string javaMessage,
                     std::string signature)
    : std::runtime_error(ErrorText(className, method, javaMessage, signature)),
      className_(std::move(className)),
      method_(std::move(method)),
      javaMessage_(std::move(javaMessage)) {}

}  // namespace plat::java
