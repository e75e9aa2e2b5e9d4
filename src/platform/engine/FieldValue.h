// Field values of components as object templates and scenes carry them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plat::engine {

// A reference to another object of the same template, by its path below the
// template root ("" is the root, "Panel/Button" a grandchild).
struct ObjectPath {
    std::string path;
    bool operator==(const ObjectPath&) const = default;
};

using FieldValue = std::variant<bool, int64_t, double, std::string, ObjectPath>;
using FieldMap = std::vector<std::pair<std::string, FieldValue>>;

const FieldValue* FindField(const FieldMap& fields, std::string_view name);

}  // namespace plat::engine
