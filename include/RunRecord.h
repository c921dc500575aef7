// What the current run has done so far. A run lasts from the library's first call, or from the
// call after a Cleanup, to the next Cleanup; each copy of the library keeps its own record.
#pragma once

#include <chrono>
#include <cstdint>

#include "MethodId.h"

struct RunRecord {
  std::uint64_t calculate_calls = 0;  // Calculate calls of this run, the current one included
  std::uint64_t failed_calculate_calls = 0;
  // The first call of the run that failed: its method id (-1 while none has) and, for a
  // Calculate, its number.
  int first_failed_method = -1;
  std::uint64_t first_failed_calculate = 0;
  // Time in Platform::Ticks: in Calculate calls as a whole, and in the script function; taken
  // only by calls made while INFO lines are written, as the summary is one.
  std::uint64_t calculate_ticks = 0;
  std::uint64_t script_ticks = 0;
  std::uint64_t slowest_calculate = 0;  // the number of the slowest Calculate call
  std::uint64_t slowest_ticks = 0;
  // Where the ticks were when the run's first Calculate began, on both clocks, to convert ticks
  // to time at the end.
  std::uint64_t first_tick = 0;
  // The script's non-daemon threads that Cleanup left running.
  std::uint64_t threads_left = 0;
  std::chrono::steady_clock::time_point first_time{};
  // How many outputs have held a NaN or an infinity in this run (each is named once per run),
  // and which run of this library copy it is, counted from 0, to tell whose those names were.
  std::uint64_t non_finite_outputs = 0;
  std::uint64_t number = 0;

  // A Calculate call took `ticks` (0: not timed) and failed or not.
  void EndCalculate(std::uint64_t ticks, bool failed) {
    if (ticks) {
      calculate_ticks += ticks;
      if (ticks > slowest_ticks) {
        slowest_ticks = ticks;
        slowest_calculate = calculate_calls;
      }
    }
    if (failed) ++failed_calculate_calls;
  }

  // A call of this method failed; the first one is kept. A Cleanup's failure is not: its run is
  // summed up by then, and this record is the next run's.
  void NoteFailure(int method_id) {
    if (first_failed_method >= 0 || method_id == static_cast<int>(MethodId::Cleanup)) return;
    first_failed_method = method_id;
    first_failed_calculate = calculate_calls;
  }
};

// This library copy's record of the current run (constant-initialised: no guard on the way).
inline RunRecord& CurrentRun() {
  static RunRecord record;
  return record;
}

// Cleanup ended the run: the next call starts a new one.
inline void StartNewRun() {
  const std::uint64_t next = CurrentRun().number + 1;
  CurrentRun() = RunRecord();
  CurrentRun().number = next;
}

// Writes the INFO line that sums the run up: its Calculate calls and failures, the time in the
// script function and in the library, the slowest call and the first failure.
void LogRunSummary(const RunRecord& run) noexcept;
