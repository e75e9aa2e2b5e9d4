// Reading and re-signing the common query string in tests.
#pragma once
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BuildSettings.h"
#include "platform/http/UrlEscape.h"
#include "versioning/MD5Helper.h"

namespace neturltest {

inline std::string SignOf(const std::string& input) {
    std::string s;
    for (char c : OrvModel::MD5Helper::GetMd5Hash(input)) {
        if (c != '=') s.push_back(c == '/' ? '_' : c);
    }
    return s;
}

// Query text -> (key, raw value) in order.
inline std::vector<std::pair<std::string, std::string>> Fields(const std::string& query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::stringstream ss(query);
    std::string part;
    while (std::getline(ss, part, '&')) {
        if (part.empty()) continue;
        auto eq = part.find('=');
        out.emplace_back(part.substr(0, eq), plat::http::UnescapeDataString(part.substr(eq + 1)));
    }
    return out;
}

inline std::string Field(const std::string& query, const std::string& key) {
    for (const auto& [k, v] : Fields(query))
        if (k == key) return v;
    return "<absent>";
}

// The query with one value replaced (or added at the end, when the query has no such
// key) and the MD5 signature made again, as someone who has recovered the signing suffix
// can: only the Java side's proof stands in the way.
inline std::string Resigned(const std::string& query, const std::string& key, const std::string& value) {
    std::map<std::string, std::string> v;
    for (const auto& [k, val] : Fields(query)) v[k] = val;
    const bool added = !v.count(key);
    v[key] = value;
    std::string input = "/u3dupdate " + (v.count("version_name") ? v["version_name"] : "null") +
                        " " + v["channel_name"] + " " + v["device_id"] + " " + v["et"] + " " +
                        v["nonce_str"] + std::string(BuildSettings::SignSuffix);
    v["sign"] = SignOf(input);
    std::string out;
    for (const auto& [k, ignored] : Fields(query))
        out += (out.empty() ? "" : "&") + k + "=" + plat::http::EscapeDataString(v[k]);
    if (added) out += "&" + key + "=" + plat::http::EscapeDataString(value);
    return out;
}

}  // namespace neturltest
