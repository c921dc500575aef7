// One entry of "inputs" or "outputs", as the marshalling code and the data managers read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class InputKind { Scalar, TimeSeries, Array };
enum class OutputKind { TimeSeries, Table, Value };

// One input entry, checked and resolved once per loaded configuration.
struct InputSpec {
  InputKind kind;
  std::size_t index = 0;            // position in "inputs"
  std::string type;
  std::string name;                 // the entry's "name", empty when it has none
  std::int32_t count = 1;           // doubles consumed (not used for time series)
  std::vector<std::int64_t> shape;  // array shape, outermost first; empty for 0-d
};

// One output entry.
struct OutputSpec {
  OutputKind kind;
  std::size_t index = 0;      // position in "outputs"
  std::string type;
  std::string name;           // the entry's "name", empty when it has none
  std::int32_t count = 1;     // doubles of a scalar or array output
  std::int64_t reserved = 0;  // doubles reserved in GoldSim's output array for this output
  std::vector<std::int64_t> shape;         // a scalar or array output's "dimensions"; empty for one value
  std::vector<std::int64_t> series_shape;  // a time series' extents before time: none, rows, or rows and columns
};

// "Input #i" or "Output #i", followed by the entry's quoted "name" when it has one.
inline std::string EntryLabel(const char* side, std::size_t index, const std::string& name) {
  std::string label = std::string(side) + " #" + std::to_string(index);
  if (!name.empty()) label += " \"" + name + "\"";
  return label;
}

// "Output #i \"name\" ('type')", the way messages name an output; likewise an input.
inline std::string DescribeOutput(const OutputSpec& argument) {
  return EntryLabel("Output", argument.index, argument.name) + " ('" + argument.type + "')";
}
inline std::string DescribeInput(const InputSpec& argument) {
  return EntryLabel("Input", argument.index, argument.name) + " ('" + argument.type + "')";
}

// The message for an output whose block does not fit the doubles reserved for it.
inline std::string BlockTooLargeMessage(const OutputSpec& argument, std::int64_t needed) {
  const char* key = argument.kind == OutputKind::TimeSeries ? "\"max_points\""
                    : argument.kind == OutputKind::Table    ? "\"max_elements\""
                                                            : "\"dimensions\"";
  return "Error: " + DescribeOutput(argument) + " needs " + std::to_string(needed) + " doubles but only " +
         std::to_string(argument.reserved) + " are reserved for it; check its " + key + " in the configuration.";
}
