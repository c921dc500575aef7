// An array of doubles handed to the library, framed on both sides by guard words, so that
// a write before its start or past its end is seen after the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class GuardedArray {
 public:
  static constexpr std::size_t kGuardCount = 16;
  // A signalling NaN no arithmetic produces: it only appears where the host put it.
  static constexpr std::uint64_t kGuardBits = 0x7FF4DEADBEEF0001ULL;

  // A copy of values.
  explicit GuardedArray(const std::vector<double>& values);
  // size elements, each set to fill.
  GuardedArray(std::size_t size, double fill);

  // The first element; a valid pointer (to the space between the guards) even when empty.
  double* data() noexcept { return storage_.data() + kGuardCount; }
  std::size_t size() const noexcept { return size_; }
  std::vector<double> Values() const;

  // Offsets, relative to the first element, of the guard words that no longer hold their
  // pattern: negative before the array, size() or more after it. Empty when all are intact.
  std::vector<std::int64_t> DamagedGuards() const;

 private:
  void SetGuards();

  std::size_t size_;
  std::vector<double> storage_;
};
