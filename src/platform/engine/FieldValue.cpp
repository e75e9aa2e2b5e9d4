/*
 * Scans in order, so the first of duplicate names wins; null without a match.
 */
#include "platform/engine/FieldValue.h"

namespace plat::engine {

const FieldValue* FindField(const FieldMap& fields, std::string_view name) {
    for (const auto& [key, value] : fields)
        if (key == name) return &value;
    return nullptr;
}

}  // namespace plat::engine
