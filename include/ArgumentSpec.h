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
  std::string type;
  std::int32_t count = 1;           // doubles consumed (not used for time series)
  std::vector<std::int64_t> shape;  // array shape, outermost first; empty for 0-d
};

// One output entry.
struct OutputSpec {
  OutputKind kind;
  std::size_t index = 0;      // position in "outputs"
  std::string type;
  std::int32_t count = 1;     // doubles of a scalar or array output
  std::int64_t reserved = 0;  // doubles reserved in GoldSim's output array for this output
};

// "Output #i ('type')", the way messages name an output.
inline std::string DescribeOutput(const OutputSpec& argument) {
  return "Output #" + std::to_string(argument.index) + " ('" + argument.type + "')";
}

// The message for an output whose block does not fit the doubles reserved for it.
inline std::string BlockTooLargeMessage(const OutputSpec& argument, std::int64_t needed) {
  const char* key = argument.kind == OutputKind::TimeSeries ? "\"max_points\""
                    : argument.kind == OutputKind::Table    ? "\"max_elements\""
                                                            : "\"dimensions\"";
  return "Error: " + DescribeOutput(argument) + " needs " + std::to_string(needed) + " doubles but only " +
         std::to_string(argument.reserved) + " are reserved for it; check its " + key + " in the configuration.";
}
