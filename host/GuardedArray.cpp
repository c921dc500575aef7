/*
 * Lays out one vector as 16 guard words, the elements and 16 more guard words, and later checks
 * which guards changed. With 3 elements it holds 35 doubles: guards in slots 0 to 15 and 19 to 34.
 * SetGuards relies on size_ to find the second group.
 */
#include "GuardedArray.h"

#include <cstring>

namespace {

// Guard words are written and compared as bit patterns, never as doubles, so that no
// floating-point conversion can quieten or normalise them.
void PutBits(double* slot, std::uint64_t bits) { std::memcpy(slot, &bits, sizeof bits); }

std::uint64_t GetBits(const double* slot) {
  std::uint64_t bits;
  std::memcpy(&bits, slot, sizeof bits);
  return bits;
}

}  // namespace

GuardedArray::GuardedArray(const std::vector<double>& values)
    : size_(values.size()), storage_(values.size() + 2 * kGuardCount) {
  // An empty vector's data may be null, which memcpy does not accept even for 0 bytes.
  if (!values.empty()) std::memcpy(data(), values.data(), values.size() * sizeof(double));
  SetGuards();
}

// fill goes into the guard slots too, until SetGuards overwrites them.
GuardedArray::GuardedArray(std::size_t size, double fill)
    : size_(size), storage_(size + 2 * kGuardCount, fill) {
  SetGuards();
}

void GuardedArray::SetGuards() {
  for (std::size_t i = 0; i < kGuardCount; ++i) {
    PutBits(&storage_[i], kGuardBits);
    PutBits(&storage_[kGuardCount + size_ + i], kGuardBits);
  }
}

std::vector<double> GuardedArray::Values() const {
  std::vector<double> values(size_);
  if (size_ != 0) std::memcpy(values.data(), storage_.data() + kGuardCount, size_ * sizeof(double));
  return values;
}

// Offsets are signed: with 3 elements, slot 15 is reported as -1 and slot 19 as 3.
std::vector<std::int64_t> GuardedArray::DamagedGuards() const {
  std::vector<std::int64_t> damaged;
  const auto guards = static_cast<std::int64_t>(kGuardCount);
  const auto size = static_cast<std::int64_t>(size_);
  for (std::int64_t i = 0; i < guards; ++i) {
    if (GetBits(&storage_[static_cast<std::size_t>(i)]) != kGuardBits) damaged.push_back(i - guards);
  }
  for (std::int64_t i = 0; i < guards; ++i) {
    if (GetBits(&storage_[static_cast<std::size_t>(guards + size + i)]) != kGuardBits) {
      damaged.push_back(size + i);
    }
  }
  return damaged;
}
