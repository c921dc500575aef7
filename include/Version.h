#pragma once

#include <bit>
#include <cstdint>

#define TARN_VERSION "1.8.8"

// The version number reported to GoldSim: one unit in the last place above the double
// nearest to 1.88, kept as its bit pattern so no compiler rounding can change it.
inline constexpr std::uint64_t kTarnVersionNumberBits = 0x3FFE147AE147AE15ULL;
inline constexpr double kTarnVersionNumber = std::bit_cast<double>(kTarnVersionNumberBits);
