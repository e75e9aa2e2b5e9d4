// Our own JSON tree: what the shell reads from and writes to the Java side and
// the servers. Objects keep their members in insertion (document) order.
//
// Parsing (Value::Parse / plat::json::Parse):
//  - strict RFC 8259 text: one value, optional surrounding white space, nothing after it
//    (a raw NUL byte anywhere is refused);
//  - integers that fit int64 become Int, every other number (fractions, exponents,
//    integers beyond int64) becomes Double;
//  - a repeated key is kept as it appears; lookups (Find, At) answer with the
//    last occurrence, so the last one wins, as record mapping does;
//  - nesting deeper than kMaxDepth arrays/objects is rejected (bounded stack use
//    for text from outside);
//  - any rejection throws ParseError carrying the byte offset of the fault.
//
// Writing (Dump): compact text, members in order, no white space. Doubles in the
// shortest form that reads back to the same value, always with a fraction or an
// exponent ("3.0", "0.8", "1e+20") so they stay doubles; NaN and infinities are
// written as null. Strings are escaped as JSON requires; a byte sequence that
// is not valid UTF-8 is written as U+FFFD so the output is always valid JSON.
#pragma once
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace plat::json {

// Text that is not JSON (or not the JSON the caller needs, see FromJson).
class ParseError : public std::runtime_error {
public:
    ParseError(const std::string& message, size_t position);
    // Byte offset into the text where the fault was found.
    size_t position() const { return position_; }

private:
    size_t position_;
};

// Asking a Value for a kind it does not hold (AsString on a number, ...).
class TypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Member;

class Value {
public:
    enum class Type { Null, Bool, Int, Double, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    static constexpr int kMaxDepth = 512;

    // Defined after Member: a constructor's clean-up destroys the variant, which
    // needs Member complete (clang checks this where the body stands).
    Value();  // null
    Value(std::nullptr_t);
    Value(bool b);
    template <std::integral I>
    requires(!std::same_as<I, bool>) Value(I i);
    Value(double d);
    Value(std::string s);
    Value(std::string_view s);
    Value(const char* s);
    Value(Array a);
    Value(Object o);

    static Value MakeArray();
    static Value MakeObject();

    // Throws ParseError (see the rules above).
    static Value Parse(std::string_view text);
    std::string Dump() const;

    Type type() const { return static_cast<Type>(data_.index()); }
    bool IsNull() const { return type() == Type::Null; }
    bool IsBool() const { return type() == Type::Bool; }
    bool IsInt() const { return type() == Type::Int; }
    bool IsDouble() const { return type() == Type::Double; }
    bool IsNumber() const { return IsInt() || IsDouble(); }
    bool IsString() const { return type() == Type::String; }
    bool IsArray() const { return type() == Type::Array; }
    bool IsObject() const { return type() == Type::Object; }

    // Each throws TypeError when the value holds another kind. AsDouble also
    // accepts an Int.
    bool AsBool() const;
    int64_t AsInt() const;
    double AsDouble() const;
    const std::string& AsString() const;
    const Array& AsArray() const;
    Array& AsArray();
    const Object& AsObject() const;
    Object& AsObject();

    // Object member by key (last occurrence); nullptr when absent or not an object.
    const Value* Find(std::string_view key) const;
    Value* Find(std::string_view key);
    // Throws std::out_of_range when absent, TypeError when not an object.
    const Value& At(std::string_view key) const;
    // Replaces the member's value in place (last occurrence) or appends it.
    // Throws TypeError when not an object; a null Value becomes an empty object first.
    void Set(std::string key, Value value);
    // Appends to an array; a null Value becomes an empty array first.
    void Append(Value value);
    // Members of an object, elements of an array, 0 otherwise.
    size_t size() const;

    bool operator==(const Value& other) const;

private:
    std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> data_;
};

struct Member {
    std::string key;
    Value value;
    bool operator==(const Member& other) const = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <std::integral I>
requires(!std::same_as<I, bool>) Value::Value(I i) : data_(static_cast<int64_t>(i)) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value Value::MakeArray() { return Value(Array{}); }
inline Value Value::MakeObject() { return Value(Object{}); }

// Same as Value::Parse.
Value Parse(std::string_view text);

// "null", "bool", "integer", "number", "string", "array", "object".
std::string_view TypeName(Value::Type type);

}  // namespace plat::json
