// Seeding of the engine's random generator.
//
// The generator's output ends up in request nonces, which the update server
// keys across all devices; one 32-bit draw as a seed would make two launches
// collide after a few tens of thousands of starts. The seed is therefore built
// from several 32-bit draws through a seed sequence (256 bits).
#pragma once
#include <array>
#include <cstdint>
#include <random>

namespace plat::engine {

inline constexpr int kRandomSeedDraws = 8;  // 8 x 32 bits

// `source()` yields one 32-bit draw per call (std::random_device or a test's).
template <typename Source>
std::mt19937_64 MakeSeededGenerator(Source& source) {
    std::array<uint32_t, kRandomSeedDraws> draws{};
    for (auto& d : draws) d = static_cast<uint32_t>(source());
    std::seed_seq sequence(draws.begin(), draws.end());
    return std::mt19937_64(sequence);
}

inline std::mt19937_64 MakeEntropySeededGenerator() {
    std::random_device device;
    return MakeSeededGenerator(device);
}

}  // namespace plat::engine
