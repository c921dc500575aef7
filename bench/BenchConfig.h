// The Tarn.json of a benchmark workload, and the folder a benchmark loads its copy of Tarn from.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Workloads.h"

namespace bench {

inline nlohmann::json OutputEntry(const OutputSpec& o) {
  using nlohmann::json;
  switch (o.kind) {
    case Output::Scalar: return {{"type", "scalar"}, {"dimensions", json::array()}};
    case Output::Vector: return {{"type", "vector"}, {"dimensions", {o.length}}};
    case Output::Series:
      return {{"type", "timeseries"}, {"dimensions", json::array()}, {"max_points", kSeriesPoints}};
    case Output::Table: return {{"type", "table"}, {"max_elements", kTableMaxElements}};
  }
  return {};
}

// The log level of the workloads' configurations: 0, or TARN_BENCH_LOG_LEVEL, to measure what
// a call costs at each level.
inline int LogLevel() {
  const char* level = std::getenv("TARN_BENCH_LOG_LEVEL");
  return level && *level ? std::atoi(level) : 0;
}

inline nlohmann::json MakeConfig(const Workload& w, const std::string& python_home) {
  using nlohmann::json;
  json inputs = json::array();
  for (int i = 0; i < w.scalar_inputs; ++i) inputs.push_back({{"type", "scalar"}, {"dimensions", json::array()}});
  for (const auto& shape : w.array_inputs)
    inputs.push_back({{"type", shape.size() == 1 ? "vector" : "matrix"}, {"dimensions", shape}});
  if (w.series_points >= 0) inputs.push_back({{"type", "timeseries"}});
  json outputs = json::array();
  for (const OutputSpec& o : w.outputs) outputs.push_back(OutputEntry(o));
  return {{"python_path", python_home},
          {"script_path", "bench_workloads.py"},
          {"function_name", w.function},
          {"log_level", LogLevel()},
          {"inputs", inputs},
          {"outputs", outputs}};
}

// A new folder under /tmp holding a copy of the library, the workload's configuration beside it
// and the benchmark script, as a model ships them. Empty on failure.
inline std::filesystem::path MakeModelFolder(const Workload& w, const char* library, const char* script,
                                             const std::string& python_home) {
  namespace fs = std::filesystem;
  char folder_template[] = "/tmp/tarn-bench-XXXXXX";
  if (!mkdtemp(folder_template)) {
    std::perror("mkdtemp");
    return {};
  }
  const fs::path folder = folder_template;
  fs::copy_file(library, folder / "Tarn.so");
  fs::copy_file(script, folder / "bench_workloads.py");
  std::ofstream config(folder / "Tarn.json");
  config << MakeConfig(w, python_home).dump(2) << '\n';
  return folder;
}

}  // namespace bench
