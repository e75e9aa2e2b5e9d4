// Data for tests: reproducible random bytes and their digest in the lists' form.
#pragma once
#include <cstddef>
#include <random>
#include <string>

#include "platform/engine/Crypto.h"

namespace plat::http {

inline std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string b(n, '\0');
    for (auto& x : b) x = static_cast<char>(rng());
    return b;
}

inline std::string Md5Hex(const std::string& bytes) {
    return plat::engine::ToLowerHex(plat::engine::Md5Of(bytes));
}

}  // namespace plat::http
