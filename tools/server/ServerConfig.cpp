/*
 * Turns a JSON settings file and command-line text into checked values, throwing when one cannot
 * be used. The functions keep no state between calls. A mount's prefix passes through the same
 * normalising step as a prefix given alone, so both obey one set of rules.
 */
#include "ServerConfig.h"

#include <sys/stat.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace refserver {

Secrets LoadSecrets(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read settings file " + path);
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        throw std::runtime_error("settings file " + path + " is not JSON: " + e.what());
    }
    // Tests from the outside in, so `j[block][key]` is read only once it exists; on a non-const
    // json, `[]` with a missing key would insert a null. Empty text passes.
    auto take = [&](const char* block, const char* key) -> std::string {
        if (!j.contains(block) || !j[block].is_object() || !j[block].contains(key) ||
            !j[block][key].is_string())
            throw std::runtime_error("settings file " + path + " has no text " + block + "." + key);
        return j[block][key].get<std::string>();
    };
    Secrets s;
    s.signSuffix = take("shell", "SignSuffix");
    s.ngisterKey = take("desktop", "ngister_key");
    s.aesKey = take("desktop", "aes_key");
    return s;
}

std::string NormalisePrefix(const std::string& prefix) {
    std::string p = prefix;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // "/res//" arrives here as "/res", while "/" and "//" both arrive as "/" and are refused.
    if (p.empty() || p[0] != '/' || p == "/")
        throw std::invalid_argument("URL prefix must begin with \"/\" and name a folder: \"" +
                                    prefix + "\"");
    if (p.find("..") != std::string::npos || p.find("//") != std::string::npos)
        throw std::invalid_argument("URL prefix must not contain \"..\" or \"//\": \"" + prefix +
                                    "\"");
    return p;
}

Mount ParseMount(const std::string& spec) {
    // Splits at the first "=", so the folder may contain more: "/res/=/srv/a=b/" gives "/res" and
    // "/srv/a=b".
    auto eq = spec.find('=');
    if (eq == std::string::npos)
        throw std::invalid_argument("--mount wants PREFIX=DIR, got \"" + spec + "\"");
    Mount m{NormalisePrefix(spec.substr(0, eq)), spec.substr(eq + 1)};
    struct stat st {};
    if (m.dir.empty() || stat(m.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::invalid_argument("not a folder: \"" + m.dir + "\"");
    while (m.dir.size() > 1 && m.dir.back() == '/') m.dir.pop_back();
    return m;
}

}  // namespace refserver
