/*
 * Turns a JSON value that does not fit its field into one error line in the engine log and returns
 * normally, so the reader carries on with the next member or element.
 */
#include "platform/json/Record.h"

#include "platform/engine/Log.h"

namespace plat::json::detail {

void ReportMismatch(std::string_view record, std::string_view key, const std::string& expected,
                    const Value& got, std::string_view where) {
    std::string line = "JSON: " + std::string(record) + "." + std::string(key) + " expects " +
                       expected + ", got " + std::string(TypeName(got.type()));
    if (!where.empty()) line += " (at " + std::string(where) + ")";
    plat::engine::Log::Error(line);
}

// where already ends in the element's index, as in ReportData.params1[0], so no record or key is
// passed.
void ReportElementMismatch(const std::string& where, const std::string& expected,
                           const Value& got) {
    plat::engine::Log::Error("JSON: " + where + " expects " + expected + ", got " +
                             std::string(TypeName(got.type())) + "; element left out");
}

}  // namespace plat::json::detail
