// What the current run has done so far. A run lasts from the library's first call, or from the
// call after a Cleanup, to the next Cleanup; each copy of the library keeps its own record.
#pragma once

#include <cstdint>

struct RunRecord {
  std::uint64_t calculate_calls = 0;  // Calculate calls of this run, the current one included
};

// This library copy's record of the current run (constant-initialised: no guard on the way).
inline RunRecord& CurrentRun() {
  static RunRecord record;
  return record;
}

// Cleanup ended the run: the next call starts a new one.
inline void StartNewRun() { CurrentRun() = RunRecord(); }
