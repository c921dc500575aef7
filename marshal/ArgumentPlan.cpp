/*
 * Turns the JSON configuration's input and output entries into one ArgumentPlan: the kind, element
 * count and shape of each entry, the runs of neighbouring single values, and the total doubles on
 * each side. BuildPlan walks the inputs and then the outputs, and the first fault ends the walk
 * with its message in plan.error. Extents pass through ReadExtent and are multiplied in 64 bits,
 * so a total is compared with the 32-bit limit before it is narrowed. The result is kept in
 * plan_detail::g_plan with the configuration generation it was built for, and the two count
 * functions answer from the plan.
 */
#include "ArgumentPlan.h"

#include <cmath>
#include <limits>

#include "CheckedMath.h"
#include "Hints.h"
#include "Logger.h"
#include "Settings.h"

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// A "dimensions" value that lists no extent (null, [] or {}): it describes one value.
bool IsEmptyDimensions(const json& dimensions) {
  return dimensions.is_null() || ((dimensions.is_array() || dimensions.is_object()) && dimensions.empty());
}

// One extent of "dimensions" as a 32-bit integer, a fraction truncated toward zero. A value
// that is not a number raises the JSON library's type error.
bool ReadExtent(const json& element, std::int64_t& extent, std::string& fault) {
  if (element.is_number_float()) {
    std::int32_t truncated = 0;
    if (!TruncateToInt32(element.get<double>(), truncated)) {
      fault = "an extent that does not fit a 32-bit integer (" + ConfigExcerpt(element) + ")";
      return false;
    }
    extent = truncated;
  } else if (element.is_number_unsigned()) {
    auto value = element.get<std::uint64_t>();
    // Compared while still unsigned: a value above the signed 64-bit range would turn negative in
    // the cast and be reported as the wrong fault.
    if (value > static_cast<std::uint64_t>(kInt32Max)) {
      fault = "an extent that does not fit a 32-bit integer (" + ConfigExcerpt(element) + ")";
      return false;
    }
    extent = static_cast<std::int64_t>(value);
  } else if (element.is_number_integer()) {
    extent = element.get<std::int64_t>();
    // A negative number within 32 bits goes on to the shared check below, which reports it as
    // negative rather than as too large.
    if (extent < std::numeric_limits<std::int32_t>::min()) {
      fault = "an extent that does not fit a 32-bit integer (" + ConfigExcerpt(element) + ")";
      return false;
    }
  } else {
    extent = element.get<std::int32_t>();  // booleans count 0 or 1; anything else raises
  }
  // Runs after truncation, so -0.5 has become 0 and passes, while -1.5 has become -1 and is
  // refused.
  if (extent < 0) {
    fault = "a negative extent (" + std::to_string(extent) + ")";
    return false;
  }
  return true;
}

// A count key such as "max_points": a non-negative 32-bit number, `fallback` when absent.
bool ReadSize(const json& entry, const char* key, std::int64_t fallback, std::int64_t& size, std::string& fault) {
  auto it = entry.find(key);
  if (it == entry.end()) {
    size = fallback;
    return true;
  }
  std::string why;
  // The reason in `why` is dropped, because its wording speaks of an extent; the message built
  // here names the key instead.
  if (!ReadExtent(*it, size, why)) {
    fault = std::string("\"") + key + "\" must be a non-negative 32-bit number, not " + ConfigExcerpt(*it);
    return false;
  }
  return true;
}

// The entry's "type"; a missing one is a fault, a non-string one the JSON library's type error.
bool ReadType(const json& entry, const std::string& label, std::string& type, std::string& fault) {
  if (!entry.is_object()) {
    fault = "Error: " + label + " is not a JSON object: " + ConfigExcerpt(entry);
    return false;
  }
  auto it = entry.find("type");
  if (it == entry.end()) {
    fault = "Error: " + label + " has no \"type\"." + Hints::MisspeltKey(entry, "type");
    return false;
  }
  type = it->get<std::string>();
  return true;
}

// The entry's "name" when it is a string; the library reads it only to name the entry in messages.
std::string ReadName(const json& entry) {
  if (!entry.is_object()) return {};
  auto it = entry.find("name");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}


// An array entry without "dimensions": often a misspelt key, or a type meant as one of the
// library's words ("Scalar" for "scalar").
std::string NoDimensionsMessage(const json& entry, const std::string& label, const std::string& type) {
  std::string message = "Error: " + label + " ('" + type + "') has no \"dimensions\"." + Hints::MisspeltKey(entry, "dimensions");
  const std::string close = Hints::Closest(type, Hints::TypeWords());
  if (!close.empty()) message += " Did you mean the type '" + close + "'?";
  return message;
}

// Fills one InputSpec from its entry and returns false with `fault` set when the entry cannot be
// used. A time series leaves `count` alone, since its size is not known from the configuration.
bool PlanInput(const json& entry, std::size_t index, InputSpec& argument, std::string& fault) {
  argument.index = index;
  argument.name = ReadName(entry);
  std::string label = EntryLabel("Input", index, argument.name);
  if (!ReadType(entry, label, argument.type, fault)) return false;
  if (argument.type == "timeseries") {
    argument.kind = InputKind::TimeSeries;
    return true;
  }
  auto dims = entry.find("dimensions");
  std::string why;
  if (argument.type == "scalar") {
    argument.kind = InputKind::Scalar;
    // A scalar consumes exactly one double, so its "dimensions" may only describe one value.
    if (dims != entry.end() && GetElementCount(*dims, why) != 1) {
      // Also reached when the extents themselves are faulty, as GetElementCount then returns -1.
      // [] and [1, 1] count as one value and pass; [3] and [0] are refused.
      fault = "Error: " + label + " ('scalar') has \"dimensions\" " + ConfigExcerpt(*dims) + "; a scalar takes one value.";
      return false;
    }
    argument.count = 1;
    return true;
  }
  // Every type word other than "timeseries" and "scalar" lands here, so an unknown word with
  // "dimensions" is planned as an array.
  argument.kind = InputKind::Array;
  if (dims == entry.end()) {
    fault = NoDimensionsMessage(entry, label, argument.type);
    return false;
  }
  argument.count = GetElementCount(*dims, why, &argument.shape);
  if (argument.count < 0) {
    fault = "Error: " + label + " ('" + argument.type + "') has " + why + ".";
    return false;
  }
  return true;
}

// `count` is the number of values a plain output must supply, while `reserved` is the room it
// takes in the output block. The two are equal for plain values; time series and tables set only
// `reserved`.
bool PlanOutput(const json& entry, std::size_t index, OutputSpec& argument, std::string& fault) {
  argument.index = index;
  argument.name = ReadName(entry);
  std::string label = EntryLabel("Output", index, argument.name);
  if (!ReadType(entry, label, argument.type, fault)) return false;
  std::string why;
  if (argument.type == "timeseries") {
    argument.kind = OutputKind::TimeSeries;
    std::int64_t points = 1;
    if (!ReadSize(entry, "max_points", 1, points, why)) {
      fault = "Error: " + label + " ('timeseries'): " + why + ".";
      return false;
    }
    // Values per time point: 1 for an empty "dimensions", else rows (times columns).
    std::int64_t per_point = 1;
    auto dims = entry.find("dimensions");
    if (dims != entry.end() && !IsEmptyDimensions(*dims)) {
      // A non-empty object or a bare number gets past the emptiness test, but the extents below
      // are read by position, which needs an array.
      if (!dims->is_array()) ThrowNotIndexable(*dims);
      std::int64_t rows = 0, cols = 1;
      // Only the first two extents are read, so [3, 4, 5] gives 12 values per point; the second is
      // touched only when it exists.
      if (!ReadExtent((*dims)[0], rows, why) || (dims->size() >= 2 && !ReadExtent((*dims)[1], cols, why))) {
        fault = "Error: " + label + " ('timeseries') has " + why + ".";
        return false;
      }
      // Cannot overflow: both extents are at most 2^31 - 1, so the product stays below 2^62.
      per_point = rows * cols;
      argument.series_shape.push_back(rows);
      if (dims->size() >= 2) argument.series_shape.push_back(cols);
    }
    std::int64_t reserved = 0;
    // With "dimensions" [2, 3] and "max_points" 10 this reserves (6 + 1) * 10 + 8 = 78 doubles.
    // The multiplication is checked because a product near 2^62 times the points can exceed 64
    // bits.
    if (!CheckedMul(per_point + 1, points, reserved) || !CheckedAdd(reserved, 8, reserved) || reserved > kInt32Max) {
      fault = "Error: " + label + " ('timeseries') reserves more doubles than a 32-bit count holds.";
      return false;
    }
    argument.reserved = reserved;
    return true;
  }
  if (argument.type == "table") {
    argument.kind = OutputKind::Table;
    if (!ReadSize(entry, "max_elements", 1, argument.reserved, why)) {
      fault = "Error: " + label + " ('table'): " + why + ".";
      return false;
    }
    return true;
  }
  argument.kind = OutputKind::Value;
  auto dims = entry.find("dimensions");
  if (dims == entry.end() && argument.type != "scalar") {
    fault = NoDimensionsMessage(entry, label, argument.type);
    return false;
  }
  // Unlike a scalar input, a scalar output may have "dimensions" for several values: [3] gives a
  // count of 3.
  argument.count = dims == entry.end() ? 1 : GetElementCount(*dims, why, &argument.shape);
  if (argument.count < 0) {
    fault = "Error: " + label + " ('" + argument.type + "') has " + why + ".";
    return false;
  }
  argument.reserved = argument.count;
  return true;
}

// Callers must look at `error` first: after a fault the plan is returned with the entries, runs
// and totals gathered up to then.
ArgumentPlan BuildPlan(const json& config) {
  ArgumentPlan plan;
  if (!Settings::NonFiniteOutputs(config, plan.fail_non_finite, plan.error)) return plan;
  const json::array_t& inputs = Settings::Inputs(config);
  const json::array_t& outputs = Settings::Outputs(config);
  // Sized up front so that each spec sits at its entry's position, which the runs and view_inputs
  // refer to by index.
  plan.inputs.resize(inputs.size());
  plan.outputs.resize(outputs.size());
  for (std::size_t i = 0; i < inputs.size() && plan.error.empty(); ++i) {
    InputSpec& argument = plan.inputs[i];
    if (!PlanInput(inputs[i], i, argument, plan.error)) break;
    const bool scalar = argument.kind == InputKind::Scalar;
    // Neighbouring scalars share one run. For scalar, scalar, array of 3, scalar the runs start at
    // 0, 2 and 3 with counts 2, 1 and 1, and input_doubles ends at 6.
    if (scalar && !plan.input_runs.empty() && plan.input_runs.back().kind == InputKind::Scalar) {
      ++plan.input_runs.back().count;
    } else {
      plan.input_runs.push_back({argument.kind, static_cast<std::uint32_t>(i), 1});
    }
    if (!scalar) plan.view_inputs.push_back({static_cast<std::uint32_t>(i), argument.kind == InputKind::TimeSeries});
    if (argument.kind == InputKind::TimeSeries) {
      ++plan.timeseries_inputs;
    } else if ((plan.input_doubles += argument.count) > kInt32Max) {
      plan.error = "Error: The inputs take more doubles than a 32-bit count holds.";
    }
  }
  for (std::size_t i = 0; i < outputs.size() && plan.error.empty(); ++i) {
    OutputSpec& argument = plan.outputs[i];
    if (!PlanOutput(outputs[i], i, argument, plan.error)) break;
    // Decided by count, not type word, so an array output with "dimensions" [1] joins a run of
    // single values too.
    const bool single = argument.kind == OutputKind::Value && argument.count == 1;
    if (single && !plan.output_runs.empty() && plan.output_runs.back().single_values) {
      ++plan.output_runs.back().count;
    } else {
      plan.output_runs.push_back({single, argument.kind, argument.count, static_cast<std::uint32_t>(i), 1});
    }
    // Tested after each addition, so the 64-bit sum exceeds the limit by one entry at most and
    // cannot overflow.
    if ((plan.output_doubles += argument.reserved) > kInt32Max) {
      plan.error = "Error: The outputs reserve more doubles than a 32-bit count holds.";
    }
  }
  return plan;
}

}  // namespace

// Multiplies the extents: [2, 3] gives 6, a zero extent gives 0, and [65536, 32768] gives 2^31,
// one too many, so -1 with `fault` set. `shape` is appended to as extents are accepted, so after a
// failure it may hold the leading ones; it stays untouched for empty dimensions.
std::int32_t GetElementCount(const json& dimensions, std::string& fault, std::vector<std::int64_t>* shape) {
  if (IsEmptyDimensions(dimensions)) return 1;
  std::int64_t count = 1;
  for (const json& element : dimensions) {
    std::int64_t extent = 0;
    if (!ReadExtent(element, extent, fault)) return -1;
    if (!CheckedMul(count, extent, count) || count > kInt32Max) {
      fault = "\"dimensions\" " + ConfigExcerpt(dimensions) + " describe more values than a 32-bit count holds";
      return -1;
    }
    if (shape) shape->push_back(extent);
  }
  return static_cast<std::int32_t>(count);
}

namespace plan_detail {

ArgumentPlan g_plan;
// The generation g_plan belongs to; the maximum value marks the plan as stale.
std::uint64_t g_built_for = std::numeric_limits<std::uint64_t>::max();

void Rebuild() {
  g_built_for = std::numeric_limits<std::uint64_t>::max();  // stale until the build succeeds
  // A JSON type error thrown here leaves the stale mark in place. A fault stored in plan.error
  // does not throw, so that plan is kept as current, message included.
  g_plan = BuildPlan(Config());
  g_built_for = ConfigGeneration();
}

}  // namespace plan_detail

// A return of 0 is ambiguous: it stands for an empty configuration, for inputs that take no
// doubles, and for a fault. Only the fault sets error_message, which is otherwise left as it was.
std::int32_t GetNumberOfInputs(std::string& error_message) {
  if (ConfigIsEmpty(Config())) return 0;
  const ArgumentPlan& plan = GetArgumentPlan();
  if (!plan.error.empty()) {
    error_message = plan.error;
    return 0;
  }
  if (plan.has_timeseries_input()) {
    LogDebug("GetNumberOfInputs detected a dynamic time series. Returning -1.");
    return -1;
  }
  LogDebug("GetNumberOfInputs calculated a total of: ", plan.input_doubles);
  return static_cast<std::int32_t>(plan.input_doubles);
}

// Has no -1 case, because a time-series output reserves a fixed block from "max_points".
std::int32_t GetNumberOfOutputs(std::string& error_message) {
  if (ConfigIsEmpty(Config())) return 0;
  const ArgumentPlan& plan = GetArgumentPlan();
  if (!plan.error.empty()) {
    error_message = plan.error;
    return 0;
  }
  LogDebug("GetNumberOfOutputs calculated a total of: ", plan.output_doubles);
  // The cast loses nothing: BuildPlan sets an error for a larger total, and that has already
  // returned above.
  return static_cast<std::int32_t>(plan.output_doubles);
}
