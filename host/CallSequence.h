// The call sequence: the JSON list of steps that tells the host what to call, read and
// checked completely before the first call of any library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "JsonDouble.h"

enum class StepKind { Call, Unload, Reload };

struct Step {
  StepKind kind = StepKind::Call;
  int lib = 0;  // index of the library on the command line
  std::optional<Json> label;

  // Calls only.
  int method = 0;
  std::vector<double> inputs;              // the whole input array, flattened
  std::optional<std::int64_t> output_size;  // absent: chosen by the method
  double fill = 0.0;                       // initial value of every output element
  bool report_inputs = false;
  std::optional<std::int64_t> repeat;      // absent: one call, no failure count
  bool on_new_thread = false;              // "thread": each call from a thread of its own
  std::int64_t pause_ms = 0;               // "pause_ms": idle time before each call, as between GoldSim's steps
};

// Parses and checks the sequence for a command line with library_count libraries, following
// every unload and reload, so that a call of an unloaded library is refused before anything
// runs. Throws HostError naming the step at fault.
std::vector<Step> ParseCallSequence(const std::string& text, std::size_t library_count);

// The input array that a list of input items describes: numbers, nested lists of numbers,
// {"timeseries": {...}} blocks and {"raw": [...]} runs, back to back. Throws HostError.
std::vector<double> FlattenInputItems(const Json& items, const std::string& where);

// Number of doubles of the fixed header that starts every time-series block.
inline constexpr std::size_t kTimeSeriesHeaderSize = 8;
