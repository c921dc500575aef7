// Copies of doubles into GoldSim's output array that tell, in the same pass, whether every value
// copied was finite: a NaN or an infinity in an output is named in the log, and a clean call pays
// for no second look at what it wrote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Platform.h"

namespace FiniteCopy {

namespace detail {
extern bool g_non_finite;
}

// The bits of v - v: zero for a finite value, a NaN's for a NaN or an infinity. OR-ed over many
// values, zero says they were all finite.
TARN_ALWAYS_INLINE std::uint64_t NonFiniteBits(double value) {
  const double difference = value - value;
  std::uint64_t bits;
  std::memcpy(&bits, &difference, sizeof bits);
  return bits;
}

// Copies `count` doubles; true when every one of them is finite.
bool CopyChecked(double* out, const double* values, std::size_t count) noexcept;

// The writers of time series and tables: copies and notes a value that is not finite for
// TakeNonFinite. Returns the double after the copy.
inline double* Copy(double* out, const double* values, std::size_t count) noexcept {
  if (!CopyChecked(out, values, count)) detail::g_non_finite = true;
  return out + count;
}
// Notes values written one by one: `bits` OR-ed from NonFiniteBits.
inline void Note(std::uint64_t bits) noexcept {
  if (bits) detail::g_non_finite = true;
}

// Whether a value noted since the last call was not finite; the note is cleared.
inline bool TakeNonFinite() noexcept {
  const bool seen = detail::g_non_finite;
  detail::g_non_finite = false;
  return seen;
}

}  // namespace FiniteCopy
