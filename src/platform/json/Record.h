// Maps records (plain structs with public fields) to and from JSON by field
// name, in field order, with one declaration per record:
//
//     struct UpdateData { std::optional<std::string> status, url; };
//     SHELL_JSON_RECORD(UpdateData, status, url)
//
// The declaration goes right after the struct, in the same namespace (it
// defines two functions found by argument-dependent lookup). For a nested
// struct name it with its outer class: SHELL_JSON_RECORD(SdkMgr::ConfmeData, ...).
//
// Field types: bool, int32_t, int64_t, double, std::string, another record,
// std::optional<T> and std::vector<T> of any of these (so
// std::optional<std::string>, std::vector<Record>, std::optional<std::vector<Record>>).
//
// Writing (ToJson / ToValue): one compact JSON object, keys = field names in
// declaration order. An absent optional is written as JSON null (the key is
// always present). int32/int64 are JSON integers, double a JSON number with a
// fraction ("0.8", "3.0"), vectors JSON arrays.
//
// Reading (FromJson / TryFromJson / ReadInto): the record starts with its
// defaults (its default constructor); every member of the JSON object whose
// key names a field overwrites that field, in document order (so a repeated
// key: the last fitting one wins); unknown keys are ignored; missing keys
// leave the defaults. Per field type:
//   bool          JSON true/false
//   int32/int64   JSON integer in range (a number with an integral value, such
//                 as 3.0 or 3e2, counts as that integer)
//   double        any JSON number
//   std::string   JSON string
//   optional<T>   JSON null -> absent; otherwise as T
//   record        JSON object, mapped onto the field's current (default) value
//   vector<T>     JSON array; each element read as T into a default T; an
//                 element of the wrong type is logged and left out
// A value of the wrong JSON type (or an integer out of range) is not fatal: the
// field keeps its default and one error entry goes to the engine log, naming
// the record, the key and the expected type, e.g.
//   JSON: ClientInfo.network_type expects int32, got string
//   JSON: ReportParamData.paramName expects string or null, got integer (at ReportData.params1[0])
// Text that is not JSON, or JSON that is not an object, makes FromJson throw
// ParseError; TryFromJson returns std::nullopt instead. The caller decides.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/Value.h"

namespace plat::json {

template <typename T>
concept Record = requires(const T* p) {
    ShellJsonFields(p);
    { ShellJsonRecordName(p) } -> std::convertible_to<std::string_view>;
};

template <typename T>
struct Codec;  // one specialisation per supported field type

namespace detail {

template <typename C, typename M>
struct Field {
    std::string_view name;
    M C::*member;
    using Type = std::remove_cv_t<M>;  // a const field is written, never read
};

template <typename C, typename M>
constexpr Field<C, M> MakeField(std::string_view name, M C::*member) {
    return {name, member};
}

// Logs one mismatch (Record.cpp keeps the log out of this header).
void ReportMismatch(std::string_view record, std::string_view key, const std::string& expected,
                    const Value& got, std::string_view where);
void ReportElementMismatch(const std::string& where, const std::string& expected, const Value& got);

template <typename T>
std::string_view RecordName() {
    return ShellJsonRecordName(static_cast<const T*>(nullptr));
}

template <typename T>
constexpr auto RecordFields() {
    return ShellJsonFields(static_cast<const T*>(nullptr));
}

// `where` is the path of the record inside the document being read ("" at the top).
template <Record T>
void ReadRecord(const Value& object, T& record, const std::string& where) {
    constexpr auto fields = RecordFields<T>();
    for (const auto& member : object.AsObject()) {
        std::apply(
            [&](const auto&... field) {
                auto one = [&](const auto& f) {
                    if (f.name != member.key) return false;
                    using M = typename std::decay_t<decltype(f)>::Type;
                    std::string childWhere =
                        (where.empty() ? std::string(RecordName<T>()) : where) + "." + member.key;
                    if (!Codec<M>::Read(member.value, record.*(f.member), childWhere))
                        ReportMismatch(RecordName<T>(), member.key, Codec<M>::Name(), member.value,
                                       where);
                    return true;
                };
                (one(field) || ...);
            },
            fields);
    }
}

template <Record T>
Value WriteRecord(const T& record) {
    Value::Object object;
    constexpr auto fields = RecordFields<T>();
    object.reserve(std::tuple_size_v<std::remove_const_t<decltype(fields)>>);
    std::apply(
        [&](const auto&... field) {
            (object.push_back(Member{std::string(field.name),
                                     Codec<typename std::decay_t<decltype(field)>::Type>::Write(
                                         record.*(field.member))}),
             ...);
        },
        fields);
    return Value(std::move(object));
}

template <typename I>
bool ReadInteger(const Value& v, I& out) {
    int64_t i;
    if (v.IsInt()) {
        i = v.AsInt();
    } else if (v.IsDouble()) {
        double d = v.AsDouble();
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 ||
            d >= 9223372036854775808.0)
            return false;
        i = static_cast<int64_t>(d);
    } else {
        return false;
    }
    if constexpr (!std::is_same_v<I, int64_t>) {
        if (i < std::numeric_limits<I>::min() || i > std::numeric_limits<I>::max()) return false;
    }
    out = static_cast<I>(i);
    return true;
}

}  // namespace detail

template <>
struct Codec<bool> {
    static std::string Name() { return "bool"; }
    static Value Write(bool b) { return Value(b); }
    static bool Read(const Value& v, bool& out, const std::string&) {
        if (!v.IsBool()) return false;
        out = v.AsBool();
        return true;
    }
};

template <>
struct Codec<int32_t> {
    static std::string Name() { return "int32"; }
    static Value Write(int32_t i) { return Value(i); }
    static bool Read(const Value& v, int32_t& out, const std::string&) {
        return detail::ReadInteger(v, out);
    }
};

template <>
struct Codec<int64_t> {
    static std::string Name() { return "int64"; }
    static Value Write(int64_t i) { return Value(i); }
    static bool Read(const Value& v, int64_t& out, const std::string&) {
        return detail::ReadInteger(v, out);
    }
};

template <>
struct Codec<double> {
    static std::string Name() { return "number"; }
    static Value Write(double d) { return Value(d); }
    static bool Read(const Value& v, double& out, const std::string&) {
        if (!v.IsNumber()) return false;
        out = v.AsDouble();
        return true;
    }
};

template <>
struct Codec<std::string> {
    static std::string Name() { return "string"; }
    static Value Write(const std::string& s) { return Value(s); }
    static bool Read(const Value& v, std::string& out, const std::string&) {
        if (!v.IsString()) return false;
        out = v.AsString();
        return true;
    }
};

template <typename T>
struct Codec<std::optional<T>> {
    static std::string Name() { return Codec<T>::Name() + " or null"; }
    static Value Write(const std::optional<T>& o) { return o ? Codec<T>::Write(*o) : Value(); }
    static bool Read(const Value& v, std::optional<T>& out, const std::string& where) {
        if (v.IsNull()) {
            out.reset();
            return true;
        }
        T value = out ? *out : T{};
        if (!Codec<T>::Read(v, value, where)) return false;
        out = std::move(value);
        return true;
    }
};

template <typename T>
struct Codec<std::vector<T>> {
    static std::string Name() { return "array"; }
    static Value Write(const std::vector<T>& items) {
        Value::Array array;
        array.reserve(items.size());
        for (const auto& item : items) array.push_back(Codec<T>::Write(item));
        return Value(std::move(array));
    }
    static bool Read(const Value& v, std::vector<T>& out, const std::string& where) {
        if (!v.IsArray()) return false;
        std::vector<T> items;
        const auto& array = v.AsArray();
        items.reserve(array.size());
        for (size_t i = 0; i < array.size(); ++i) {
            std::string at = where + "[" + std::to_string(i) + "]";
            T item{};
            if (Codec<T>::Read(array[i], item, at))
                items.push_back(std::move(item));
            else
                detail::ReportElementMismatch(at, Codec<T>::Name(), array[i]);
        }
        out = std::move(items);
        return true;
    }
};

template <Record T>
struct Codec<T> {
    static std::string Name() { return "object"; }
    static Value Write(const T& record) { return detail::WriteRecord(record); }
    static bool Read(const Value& v, T& out, const std::string& where) {
        if (!v.IsObject()) return false;
        detail::ReadRecord(v, out, where);
        return true;
    }
};

// ---- the mapper's entry points ----

template <Record T>
Value ToValue(const T& record) {
    return detail::WriteRecord(record);
}

template <Record T>
std::string ToJson(const T& record) {
    return ToValue(record).Dump();
}

// Overwrites the fields of `record` named by the members of `object`.
// Throws TypeError when `object` is not a JSON object.
template <Record T>
void ReadInto(const Value& object, T& record) {
    if (!object.IsObject())
        throw TypeError("JSON value for " + std::string(detail::RecordName<T>()) + " is " +
                        std::string(TypeName(object.type())) + ", not object");
    detail::ReadRecord(object, record, "");
}

template <Record T>
T FromValue(const Value& object) {
    T record{};
    ReadInto(object, record);
    return record;
}

// Throws ParseError when the text is not JSON or its value is not an object.
template <Record T>
T FromJson(std::string_view text) {
    Value value = Value::Parse(text);
    if (!value.IsObject())
        throw ParseError("JSON text for " + std::string(detail::RecordName<T>()) + " is " +
                             std::string(TypeName(value.type())) + ", not an object",
                         0);
    return FromValue<T>(value);
}

// std::nullopt when the text is not JSON or not an object.
template <Record T>
std::optional<T> TryFromJson(std::string_view text) {
    try {
        return FromJson<T>(text);
    } catch (const ParseError&) {
        return std::nullopt;
    }
}

}  // namespace plat::json

// ---- the declaration macro ----

#define SHELL_JSON_PARENS_ ()
#define SHELL_JSON_EXPAND_(...) \
    SHELL_JSON_EXPAND4_(SHELL_JSON_EXPAND4_(SHELL_JSON_EXPAND4_(SHELL_JSON_EXPAND4_(__VA_ARGS__))))
#define SHELL_JSON_EXPAND4_(...) \
    SHELL_JSON_EXPAND3_(SHELL_JSON_EXPAND3_(SHELL_JSON_EXPAND3_(SHELL_JSON_EXPAND3_(__VA_ARGS__))))
#define SHELL_JSON_EXPAND3_(...) \
    SHELL_JSON_EXPAND2_(SHELL_JSON_EXPAND2_(SHELL_JSON_EXPAND2_(SHELL_JSON_EXPAND2_(__VA_ARGS__))))
#define SHELL_JSON_EXPAND2_(...) __VA_ARGS__
#define SHELL_JSON_FOR_EACH_(macro, ...) \
    __VA_OPT__(SHELL_JSON_EXPAND_(SHELL_JSON_FOR_EACH_STEP_(macro, __VA_ARGS__)))
#define SHELL_JSON_FOR_EACH_STEP_(macro, first, ...) \
    macro(first) __VA_OPT__(, SHELL_JSON_FOR_EACH_AGAIN_ SHELL_JSON_PARENS_(macro, __VA_ARGS__))
#define SHELL_JSON_FOR_EACH_AGAIN_() SHELL_JSON_FOR_EACH_STEP_
#define SHELL_JSON_FIELD_(name) ::plat::json::detail::MakeField(#name, &ShellJsonSelf::name)

#define SHELL_JSON_RECORD(Type, ...)                                                  \
    [[maybe_unused]] constexpr auto ShellJsonFields(const Type*) {                    \
        using ShellJsonSelf = Type;                                                   \
        return std::make_tuple(SHELL_JSON_FOR_EACH_(SHELL_JSON_FIELD_, __VA_ARGS__)); \
    }                                                                                 \
    [[maybe_unused]] constexpr std::string_view ShellJsonRecordName(const Type*) {    \
        return #Type;                                                                 \
    }
