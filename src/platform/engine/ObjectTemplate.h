// An object template: a tree of objects with components by type name and their
// fields. Bundles carry them as assets; Engine::Instantiate builds copies.
#pragma once
#include <string>
#include <vector>

#include "platform/engine/FieldValue.h"

namespace plat::engine {

struct ComponentTemplate {
    std::string type;
    FieldMap fields;
    bool operator==(const ComponentTemplate&) const = default;
};

struct ObjectTemplate {
    std::string name;
    bool active = true;
    std::vector<ComponentTemplate> components;
    std::vector<ObjectTemplate> children;
    bool operator==(const ObjectTemplate&) const = default;
};

}  // namespace plat::engine
