// Overflow-checked 64-bit arithmetic for sizes taken from outside.
#pragma once

#include <cstdint>
#include <limits>

inline bool CheckedMul(std::int64_t a, std::int64_t b, std::int64_t& out) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_mul_overflow(a, b, &out);
#else
  if (a != 0 && (b > std::numeric_limits<std::int64_t>::max() / a || b < std::numeric_limits<std::int64_t>::min() / a))
    return false;
  out = a * b;
  return true;
#endif
}

inline bool CheckedAdd(std::int64_t a, std::int64_t b, std::int64_t& out) {
#if defined(__GNUC__) || defined(__clang__)
  return !__builtin_add_overflow(a, b, &out);
#else
  if ((b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) ||
      (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b))
    return false;
  out = a + b;
  return true;
#endif
}

// Truncates toward zero into a 32-bit integer; false for NaN and values out of range.
inline bool TruncateToInt32(double value, std::int32_t& out) {
  if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
  out = static_cast<std::int32_t>(value);
  return true;
}
