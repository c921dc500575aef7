// A library's configuration as the library itself reads it: the same files, the same order
// of reading and the same messages, without loading the library or starting Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ArgumentPlan.h"
#include "PythonHome.h"

struct LibrarySettings {
  std::string library_path;  // absolute
  std::string config_path;
  std::string log_path;      // as the library opens it (relative to the current folder when "script_name" is set)
  int log_level = 0;

  // Known once the configuration has got as far as the script.
  bool script_known = false;
  std::string python_path;
  std::string script_path;
  std::string function_name;
  std::string module_name;  // what the library imports: the script's name before its first ".py"
  // How the library would start Python from "python_path".
  PythonHome::Interpreter interpreter;
  bool release_gil_between_calls = false;

  // Known when "inputs" and "outputs" passed the library's checks.
  std::optional<ArgumentPlan> plan;
  std::vector<std::string> input_names;             // the optional "name" of each entry, or empty
  std::vector<std::string> output_names;
  std::vector<std::vector<std::int64_t>> input_shapes;   // array inputs: "dimensions"
  std::vector<std::vector<std::int64_t>> output_shapes;  // value outputs: "dimensions"; time series: rows, columns

  // The message the library would report to GoldSim for this configuration; empty when the
  // library accepts it.
  std::string rejection;
  std::string rejection_detail;  // what the library's log says about it, where the reason is terse
  // Faults the library would meet after the one it stops at, so that one check shows them all.
  std::vector<std::string> further_faults;
  // What is legal but probably not what the author meant.
  std::vector<std::string> warnings;

  bool accepted() const { return rejection.empty(); }
  // The two numbers method 3 reports: input doubles (-1 with a time-series input) and output doubles.
  std::int32_t ReportedInputs() const;
  std::int32_t ReportedOutputs() const;
};

// Reads the configuration beside the library at absolute_library_path.
LibrarySettings ReadLibrarySettings(const std::string& absolute_library_path);

// Display name of an entry: its "name", or "input #i" / "output #i".
std::string EntryLabel(const LibrarySettings& settings, bool input, std::size_t index);

// Names of an entry's doubles, as CSV columns: `base` for a single value, else base[i] or
// base[i][j] for every element, last index fastest.
std::vector<std::string> ElementNames(const std::string& base, const std::vector<std::int64_t>& shape, std::int64_t count);
