// Component types by name, so templates and scenes can name them. Native types
// register at start-up; the script runtime registers the types a module defines.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/engine/Component.h"

namespace plat::engine {

class ComponentRegistry {
  public:
    using Factory = std::function<std::unique_ptr<Component>()>;

    // Registers (or replaces) a type. Process-wide, main thread.
    static void Register(std::string name, Factory factory, const std::type_info* native = nullptr);
    template <typename T>
    static void Register(std::string name) {
        Register(
            std::move(name), [] { return std::make_unique<T>(); }, &typeid(T));
    }
    static void Unregister(std::string_view name);
    static bool Has(std::string_view name);
    static std::unique_ptr<Component> Create(std::string_view name);
    static std::string NameOf(const std::type_info& native);  // "" when not registered
    static std::vector<std::string> Names();
};

}  // namespace plat::engine
