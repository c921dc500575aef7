// The benchmark workloads, shared by the Tarn benchmark and the hand-written floor, so that both
// build the same input array and must write the same output array.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// What the script function returns, item by item.
enum class Output {
  Scalar,  // a float
  Vector,  // a float64 array of kVectorLength values
  Series,  // a time-series dictionary of kSeriesPoints points of scalars
  Table,   // a 2-D lookup-table dictionary, kTableRows x kTableCols
};

inline constexpr std::int64_t kVectorLength = 100;
inline constexpr std::int64_t kSeriesPoints = 365;
inline constexpr std::int64_t kTableRows = 10;
inline constexpr std::int64_t kTableCols = 10;
// The doubles reserved for the table output: more than the 3 + 10 + 10 + 100 it needs.
inline constexpr std::int64_t kTableMaxElements = 128;

// One output: its kind and, for a vector, its length.
struct OutputSpec {
  Output kind;
  std::int64_t length = kVectorLength;
  OutputSpec(Output k, std::int64_t n = kVectorLength) : kind(k), length(n) {}  // NOLINT: lists of kinds
};

struct Workload {
  std::string name;
  std::string function;  // in bench_workloads.py
  int scalar_inputs = 0;
  std::vector<std::vector<std::int64_t>> array_inputs;  // shapes, after the scalars
  std::int64_t series_points = -1;                       // a trailing scalar time series, or none
  std::vector<OutputSpec> outputs;
};

inline std::vector<Workload> AllWorkloads() {
  std::vector<Workload> all;
  all.push_back({"scalar", "scalar", 1, {}, -1, {Output::Scalar}});
  all.push_back({"mixed",
                 "mixed",
                 10,
                 {{100}, {10, 10}},
                 kSeriesPoints,
                 {Output::Scalar, Output::Scalar, Output::Scalar, Output::Scalar, Output::Scalar, Output::Vector,
                  Output::Series, Output::Table}});
  all.push_back({"array-10", "one_input", 0, {{10}}, -1, {Output::Scalar}});
  all.push_back({"array-1M", "one_input", 0, {{1000000}}, -1, {Output::Scalar}});
  all.push_back({"series-10", "one_input", 0, {}, 10, {Output::Scalar}});
  all.push_back({"series-1M", "one_input", 0, {}, 1000000, {Output::Scalar}});
  // One scalar in, one vector of N out: the output side's cost against a plain memcpy.
  for (std::int64_t n : {10000, 100000, 1000000}) {
    all.push_back({"out-" + std::to_string(n / 1000) + "k", "vector_out_" + std::to_string(n), 1, {}, -1,
                   {OutputSpec(Output::Vector, n)}});
  }
  return all;
}

inline const Workload* FindWorkload(const std::vector<Workload>& all, const std::string& name) {
  for (const Workload& w : all)
    if (w.name == name) return &w;
  return nullptr;
}

inline std::int64_t ElementCount(const std::vector<std::int64_t>& shape) {
  std::int64_t n = 1;
  for (std::int64_t extent : shape) n *= extent;
  return n;
}

// GoldSim's input array: the scalars, the arrays back to back, then the time-series block
// (eight header doubles, T time points, T values).
inline std::vector<double> MakeInputs(const Workload& w) {
  std::vector<double> in;
  for (int i = 0; i < w.scalar_inputs; ++i) in.push_back(0.5 + i);
  for (const auto& shape : w.array_inputs) {
    std::int64_t n = ElementCount(shape);
    for (std::int64_t i = 0; i < n; ++i) in.push_back(static_cast<double>(i % 1000) * 0.001);
  }
  if (w.series_points >= 0) {
    const double header[8] = {20.0, -3.0, 0.0, 1.0, 0.0, 0.0, 1.0, static_cast<double>(w.series_points)};
    in.insert(in.end(), header, header + 8);
    for (std::int64_t t = 0; t < w.series_points; ++t) in.push_back(static_cast<double>(t));
    for (std::int64_t t = 0; t < w.series_points; ++t) in.push_back(static_cast<double>(t % 97) * 0.5);
  }
  return in;
}

// Doubles one call writes for this output.
inline std::int64_t WrittenDoubles(const OutputSpec& o) {
  switch (o.kind) {
    case Output::Scalar: return 1;
    case Output::Vector: return o.length;
    case Output::Series: return 8 + 2 * kSeriesPoints;
    case Output::Table: return 3 + kTableRows + kTableCols + kTableRows * kTableCols;
  }
  return 0;
}

// Doubles the output array reserves for this output (what method 3 reports).
inline std::int64_t ReservedDoubles(const OutputSpec& o) {
  switch (o.kind) {
    case Output::Series: return 8 + 2 * kSeriesPoints;
    case Output::Table: return kTableMaxElements;
    default: return WrittenDoubles(o);
  }
}

inline std::int64_t WrittenDoubles(const Workload& w) {
  std::int64_t n = 0;
  for (const OutputSpec& o : w.outputs) n += WrittenDoubles(o);
  return n;
}

// FNV-1a over the bytes of the written outputs: the two programs must agree on it.
inline std::uint64_t HashDoubles(const double* values, std::int64_t count) {
  std::uint64_t h = 1469598103934665603ULL;
  const auto* bytes = reinterpret_cast<const unsigned char*>(values);
  for (std::size_t i = 0; i < static_cast<std::size_t>(count) * sizeof(double); ++i) {
    h ^= bytes[i];
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace bench
