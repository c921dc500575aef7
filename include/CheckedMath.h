// Overflow-checked 64-bit arithmetic for sizes taken from outside.
#pragma once

#include <cstdint>
#include <limits>

// The forms for compilers without overflow builtins (MSVC). Compiled everywhere, so that the
// tests check them on every platform.
inline bool PortableCheckedMul(std::int64_t a, std::int64_t b, std::int64_t& out) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Each division is exact in range (none is min / -1), by the signs of a and b.
  const bool overflows = a > 0 ? (b > 0 ? a > max / b : b < min / a)
                               : (b > 0 ? a < min / b : a != 0 && b < max / a);
  if (overflows) return false;
  out = a * b;
  return true;
}

inline bool PortableCheckedAdd(std::int64_t a, std::int64_t b, std::int64_t& out) {
  if ((b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) ||
      (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b))
    return false;
  out = a + b;
  return true;
}

inline bool CheckedMul(std::int64_t a, std::int64_t b, std::int64_t& out) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_mul_overflow(a, b, &out);
#else
  return PortableCheckedMul(a, b, out);
#endif
}

inline bool CheckedAdd(std::int64_t a, std::int64_t b, std::int64_t& out) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_add_overflow(a, b, &out);
#else
  return PortableCheckedAdd(a, b, out);
#endif
}

// Truncates toward zero into a 32-bit integer; false for NaN and values out of range.
inline bool TruncateToInt32(double value, std::int32_t& out) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}
