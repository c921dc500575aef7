// The "inputs" and "outputs" entries of the configuration and the array sizes they imply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ArgumentSpec.h"
#include "Config.h"

// The number of doubles a "dimensions" value describes, the one rule for every entry: 1 for null,
// [] or {}; otherwise the product of its extents, each a 32-bit integer with any fraction
// truncated toward zero. -1, with `fault` naming the cause, for an extent that is negative or
// does not fit 32 bits, or a product that does not fit a 32-bit count. `shape`, when given,
// receives the extents. An element that is not a number raises the JSON library's type error.
std::int32_t GetElementCount(const json& dimensions, std::string& fault, std::vector<std::int64_t>* shape = nullptr);

// The inputs as a call takes them: a run of consecutive scalars, or one array or time series.
struct InputRun {
  InputKind kind;
  std::uint32_t first;  // position in "inputs" of the run's first entry
  std::uint32_t count;  // entries in the run (1 unless scalars)
};

// The outputs as a call writes them: a run of consecutive single values ("scalar", or any value
// entry of one double), or one other entry.
struct OutputRun {
  bool single_values;    // kind Value with one double: decided here, not on every call
  OutputKind kind;       // the entry's, for a run of one other entry
  std::int32_t doubles;  // the entry's "count", likewise
  std::uint32_t first;   // position in "outputs" of the run's first entry
  std::uint32_t count;   // entries in the run (1 unless single values)
};

// An input that views GoldSim's memory: an array or a time series.
struct ViewInput {
  std::uint32_t index;  // position in "inputs"
  bool series;
};

// The checked view of "inputs" and "outputs". An empty error means every entry is usable.
struct ArgumentPlan {
  std::vector<InputSpec> inputs;
  std::vector<InputRun> input_runs;
  std::vector<OutputSpec> outputs;
  std::vector<OutputRun> output_runs;
  // The positions of the inputs that view GoldSim's memory (arrays and time series), whose
  // references are checked after each call, and how many of them are time series.
  std::vector<ViewInput> view_inputs;
  std::size_t timeseries_inputs = 0;
  std::int64_t input_doubles = 0;   // when no input is a time series
  std::int64_t output_doubles = 0;  // sum of every output's reservation
  bool fail_non_finite = false;     // "non_finite_outputs" is "fail": a NaN or infinity fails the call
  std::string error;                // the first configuration fault found, or empty

  bool has_timeseries_input() const noexcept { return timeseries_inputs > 0; }
};

namespace plan_detail {
extern ArgumentPlan g_plan;
extern std::uint64_t g_built_for;
void Rebuild();
}  // namespace plan_detail

// The plan of the current Config, built on first use and rebuilt when Config is replaced; a
// call on an unchanged configuration costs one compare. JSON type errors propagate as the JSON
// library's exceptions.
inline const ArgumentPlan& GetArgumentPlan() {
  if (plan_detail::g_built_for != ConfigGeneration()) plan_detail::Rebuild();
  return plan_detail::g_plan;
}

// Counts reported for GoldSim's method 3. On a configuration fault they return 0 and set
// error_message to a text naming the entry.
std::int32_t GetNumberOfInputs(std::string& error_message);
std::int32_t GetNumberOfOutputs(std::string& error_message);
