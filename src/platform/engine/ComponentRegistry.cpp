/*
 * Maps type names to factories in one table shared by the whole process, with a mutex held around
 * each lookup or change. Create copies the factory out under the lock and calls the copy after
 * releasing it, so a type can be replaced or removed while an instance is being made. Names come
 * out sorted because the table is an ordered map.
 */
#include "platform/engine/ComponentRegistry.h"

#include <map>
#include <mutex>
#include <typeindex>

namespace plat::engine {

namespace {

struct Entry {
    ComponentRegistry::Factory factory;
    const std::type_info* native = nullptr;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
};

Registry& TheRegistry() {
    // Allocated once and not deleted, so registration and lookup still work while other statics
    // are being constructed or destroyed.
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

void ComponentRegistry::Register(std::string name, Factory factory, const std::type_info* native) {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.entries[std::move(name)] = Entry{std::move(factory), native};
}

void ComponentRegistry::Unregister(std::string_view name) {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.entries.find(name); it != r.entries.end()) r.entries.erase(it);
}

bool ComponentRegistry::Has(std::string_view name) {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    return r.entries.find(name) != r.entries.end();
}

std::unique_ptr<Component> ComponentRegistry::Create(std::string_view name) {
    Factory factory;
    {
        auto& r = TheRegistry();
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(name);
        if (it == r.entries.end() || !it->second.factory) return nullptr;
        factory = it->second.factory;
    }
    // Outside the lock: a factory may register types itself.
    return factory();
}

std::string ComponentRegistry::NameOf(const std::type_info& native) {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    // Scans in name order, so a type registered as both "B" and "A" reports "A"; entries without
    // type information are passed over.
    for (const auto& [name, entry] : r.entries)
        if (entry.native && std::type_index(*entry.native) == std::type_index(native)) return name;
    return "";
}

std::vector<std::string> ComponentRegistry::Names() {
    auto& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> names;
    for (const auto& [name, entry] : r.entries) names.push_back(name);
    return names;
}

}  // namespace plat::engine
