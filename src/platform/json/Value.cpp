/*
 * Turns JSON text into a tree of Value nodes, writes such a tree back as compact text and gives
 * checked access to its contents. Value::Parse feeds the text to nlohmann's event parser, whose
 * events drive a TreeBuilder that puts values straight into their final place under one root. A
 * stack of pointers to the open containers tells it where that place is. Dump walks the tree
 * recursively and appends to a single output string. The As accessors throw on a wrong kind, Find
 * answers with nullptr instead, and Set and Append turn a null Value into a container first.
 */
#include "platform/json/Value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/engine/Utf8.h"

namespace plat::json {

ParseError::ParseError(const std::string& message, size_t position)
    : std::runtime_error(message), position_(position) {}

// Int and Double get separate words, "integer" and "number", so a type error can tell 3 from 3.0.
std::string_view TypeName(Value::Type type) {
    switch (type) {
        case Value::Type::Null:
            return "null";
        case Value::Type::Bool:
            return "bool";
        case Value::Type::Int:
            return "integer";
        case Value::Type::Double:
            return "number";
        case Value::Type::String:
            return "string";
        case Value::Type::Array:
            return "array";
        case Value::Type::Object:
            return "object";
    }
    return "unknown";
}

namespace {

// Does not return, so an accessor may go on to std::get right after its check. AsInt on a string
// gives "JSON value is string, not integer".
[[noreturn]] void ThrowType(Value::Type want, Value::Type got) {
    throw TypeError("JSON value is " + std::string(TypeName(got)) + ", not " +
                    std::string(TypeName(want)));
}

// Builds a Value straight from nlohmann's event parser, so we neither build
// its tree first nor depend on its object semantics (duplicates, order).
class TreeBuilder {
public:
    using Json = nlohmann::json;

    // The builder writes through this reference, so root must outlive it. In the handlers below,
    // true lets the parser go on and false makes sax_parse stop and return false.
    explicit TreeBuilder(Value& root) : root_(root) {}

    bool null() { return Put(Value()); }
    bool boolean(bool b) { return Put(Value(b)); }
    bool number_integer(Json::number_integer_t i) { return Put(Value(static_cast<int64_t>(i))); }
    bool number_unsigned(Json::number_unsigned_t u) {
        // Non-negative integers arrive here unsigned. 9223372036854775807 still fits and stays an
        // Int; 9223372036854775808 is one too large and becomes a Double, where a plain cast to
        // int64_t would turn it negative.
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return Put(Value(static_cast<int64_t>(u)));
        return Put(Value(static_cast<double>(u)));
    }
    bool number_float(Json::number_float_t d, const Json::string_t&) { return Put(Value(d)); }
    bool string(Json::string_t& s) { return Put(Value(std::move(s))); }
    bool binary(Json::binary_t&) { return false; }  // never produced for JSON text

    bool start_object(std::size_t) { return Open(Value::MakeObject()); }
    bool key(Json::string_t& k) {
        pendingKey_ = std::move(k);
        return true;
    }
    bool end_object() {
        // Closing only drops the pointer; the container has been in its parent since Open placed
        // it.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return Open(Value::MakeArray()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep its description.
        if (auto close = what.find("] ");
            what.rfind("[json.exception", 0) == 0 && close != what.npos)
            what = what.substr(close + 2);
        // The parser counts the bytes it has read, so a fault at the fifth byte comes as 5 and is
        // stored as offset 4. A count of 0 stays 0, since subtracting would wrap the unsigned
        // value.
        errorPosition_ = position > 0 ? position - 1 : 0;
        error_ = "JSON parse error at offset " + std::to_string(errorPosition_) + ": " + what;
        return false;
    }

    bool tooDeep() const { return tooDeep_; }
    const std::string& error() const { return error_; }
    size_t errorPosition() const { return errorPosition_; }

private:
    // Places a value where the parser stands: the root, the next array element
    // or the member named by the last key. Returns where it now lives.
    Value* Place(Value v) {
        // With no container open, this is the outermost value of the document.
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Value* parent = stack_.back();
        if (parent->IsArray()) {
            auto& arr = parent->AsArray();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        auto& obj = parent->AsObject();
        // The key is used up here, before a nested object can deliver keys of its own. In
        // {"a":{"b":1}}, "a" is moved out when the inner object opens, and only then does "b"
        // arrive.
        obj.push_back(Member{std::move(pendingKey_), std::move(v)});
        return &obj.back().value;
    }
    bool Put(Value v) {
        Place(std::move(v));
        return true;
    }
    // Child containers are only ever appended to their parent after the
    // parent's earlier children are closed, so the pointers on the stack
    // stay valid (a parent's vector only grows while its child is closed).
    bool Open(Value container) {
        // The stack holds the containers already open, so the 512th nested one is accepted and the
        // 513th stops the parse.
        if (stack_.size() >= static_cast<size_t>(Value::kMaxDepth)) {
            tooDeep_ = true;
            return false;
        }
        // The pointer must be the one Place returns, to the container inside the tree; the local
        // one has been moved from.
        stack_.push_back(Place(std::move(container)));
        return true;
    }

    Value& root_;
    // Innermost open container last. Empty before the root container opens and again once it has
    // closed.
    std::vector<Value*> stack_;
    std::string pendingKey_;
    // Stopping from Open raises no parse_error event and leaves error_ empty, so Parse needs this
    // flag to know the cause.
    bool tooDeep_ = false;
    std::string error_;
    size_t errorPosition_ = 0;
};

void DumpString(std::string_view s, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass
        // for control characters in the c < 0x20 test.
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else if (c < 0x80) {
                    out.push_back(static_cast<char>(c));
                } else if (size_t len = plat::engine::Utf8SequenceLength(s, i); len > 0) {
                    // A whole multi-byte character is copied unescaped. The continue skips the ++i
                    // below, which would otherwise drop the first byte of the next character.
                    out.append(s.substr(i, len));
                    i += len;
                    continue;
                } else {
                    out += "\xEF\xBF\xBD";  // U+FFFD for the stray byte
                }
        }
        ++i;
    }
    out.push_back('"');
}

void DumpDouble(double d, std::string& out) {
    // JSON has no spelling for NaN or infinity, and to_chars would write "nan" or "inf".
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    out.append(text);
    // to_chars writes 3.0 as "3", which would be read back as an Int, so ".0" is added. "0.8" and
    // "1e+20" already show that they are doubles.
    if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

// Calls itself for elements and member values, so stack use follows the nesting of the tree.
void DumpValue(const Value& v, std::string& out) {
    switch (v.type()) {
        case Value::Type::Null:
            out += "null";
            break;
        case Value::Type::Bool:
            out += v.AsBool() ? "true" : "false";
            break;
        case Value::Type::Int: {
            // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot
            // run out of room.
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, v.AsInt());
            out.append(buf, res.ptr);
            break;
        }
        case Value::Type::Double:
            DumpDouble(v.AsDouble(), out);
            break;
        case Value::Type::String:
            DumpString(v.AsString(), out);
            break;
        case Value::Type::Array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.AsArray()) {
                if (!first) out.push_back(',');
                first = false;
                DumpValue(e, out);
            }
            out.push_back(']');
            break;
        }
        case Value::Type::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& m : v.AsObject()) {
                if (!first) out.push_back(',');
                first = false;
                DumpString(m.key, out);
                out.push_back(':');
                DumpValue(m.value, out);
            }
            out.push_back('}');
            break;
        }
    }
}

}  // namespace

Value Value::Parse(std::string_view text) {
    // The underlying lexer takes a NUL byte for the end of the text, which
    // would let anything after it pass unread. A raw NUL is never valid JSON
    // (inside a string it must be escaped), so it is refused wherever it is.
    if (size_t nul = text.find('\0'); nul != text.npos)
        throw ParseError("JSON parse error at offset " + std::to_string(nul) +
                             ": raw NUL byte in the text",
                         nul);
    Value root;
    TreeBuilder builder(root);
    // sax_parse is strict by default, so text left over after the value counts as a parse error
    // too. On failure the half-built root is dropped as the exception leaves.
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    if (ok) return root;
    // Checked first, because a depth stop leaves no error text and would otherwise end in the
    // general message below.
    if (builder.tooDeep())
        throw ParseError("JSON nesting deeper than " + std::to_string(kMaxDepth) + " levels", 0);
    if (builder.error().empty()) throw ParseError("JSON parse error", 0);
    throw ParseError(builder.error(), builder.errorPosition());
}

Value Parse(std::string_view text) {
    return Value::Parse(text);
}

std::string Value::Dump() const {
    std::string out;
    DumpValue(*this, out);
    return out;
}

// type() is the variant's index cast to Type, so the enumerators must keep the same order as the
// alternatives of data_ for these checks and std::get to agree.
bool Value::AsBool() const {
    if (!IsBool()) ThrowType(Type::Bool, type());
    return std::get<bool>(data_);
}
int64_t Value::AsInt() const {
    // No conversion from Double, not even for a whole number: 3.0 throws TypeError.
    if (!IsInt()) ThrowType(Type::Int, type());
    return std::get<int64_t>(data_);
}
double Value::AsDouble() const {
    // An Int beyond 2^53 may be rounded here, as a double cannot hold each integer of that size.
    if (IsInt()) return static_cast<double>(std::get<int64_t>(data_));
    if (!IsDouble()) ThrowType(Type::Double, type());
    return std::get<double>(data_);
}
const std::string& Value::AsString() const {
    if (!IsString()) ThrowType(Type::String, type());
    return std::get<std::string>(data_);
}
const Value::Array& Value::AsArray() const {
    if (!IsArray()) ThrowType(Type::Array, type());
    return std::get<Array>(data_);
}
Value::Array& Value::AsArray() {
    if (!IsArray()) ThrowType(Type::Array, type());
    return std::get<Array>(data_);
}
const Value::Object& Value::AsObject() const {
    if (!IsObject()) ThrowType(Type::Object, type());
    return std::get<Object>(data_);
}
Value::Object& Value::AsObject() {
    if (!IsObject()) ThrowType(Type::Object, type());
    return std::get<Object>(data_);
}

const Value* Value::Find(std::string_view key) const {
    if (!IsObject()) return nullptr;
    const auto& obj = std::get<Object>(data_);
    // Searched from the back so that the last duplicate wins: for {"a":1,"a":2}, "a" finds 2. The
    // cost grows with the number of members.
    for (auto it = obj.rbegin(); it != obj.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}
Value* Value::Find(std::string_view key) {
    // Casting const away is sound because this overload runs only on a non-const Value.
    return const_cast<Value*>(static_cast<const Value&>(*this).Find(key));
}
const Value& Value::At(std::string_view key) const {
    // Find returns nullptr both for a non-object and for a missing key, so the kind is checked
    // first to throw the right exception.
    if (!IsObject()) ThrowType(Type::Object, type());
    if (const Value* v = Find(key)) return *v;
    throw std::out_of_range("JSON object has no member \"" + std::string(key) + "\"");
}
void Value::Set(std::string key, Value value) {
    if (IsNull()) data_ = Object{};
    // Only the last duplicate is overwritten, the one that lookups see; earlier ones stay. On a
    // non-object Find gives nullptr and AsObject below throws the TypeError.
    if (Value* existing = Find(key)) {
        *existing = std::move(value);
        return;
    }
    AsObject().push_back(Member{std::move(key), std::move(value)});
}
void Value::Append(Value value) {
    if (IsNull()) data_ = Array{};
    AsArray().push_back(std::move(value));
}
size_t Value::size() const {
    if (IsArray()) return std::get<Array>(data_).size();
    if (IsObject()) return std::get<Object>(data_).size();
    return 0;
}

bool Value::operator==(const Value& other) const {
    // The variant compares the kind first, so Int 1 and Double 1.0 differ. Members compare in
    // order, so {"a":1,"b":2} is not equal to {"b":2,"a":1}.
    return data_ == other.data_;
}

}  // namespace plat::json
