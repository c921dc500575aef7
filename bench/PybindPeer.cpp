/*
 * Calls the workload's Python function through pybind11, from one flat array of doubles to
 * another. SetUp imports the function and stores it in g_peer, which Call reads without a check,
 * so SetUp must have returned true first. The pybind11 wrappers release their references as they
 * go out of scope. Python errors arrive as C++ exceptions: SetUp turns them into a message and
 * false, while Call lets them through to its caller.
 */
#include "PybindPeer.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace py = pybind11;

namespace pybind_peer {

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

struct Peer {
  py::function function;
  // Not owned: the workload given to SetUp has to outlive the calls, which read its shapes and
  // outputs.
  const bench::Workload* workload = nullptr;
  std::vector<std::int64_t> counts;
};
// Never destroyed: its Python objects must not be released after the interpreter's end.
Peer* g_peer = nullptr;

// A view of GoldSim's doubles (the base object keeps pybind11 from copying them).
py::array View(const std::vector<std::int64_t>& shape, double* data) {
  std::vector<py::ssize_t> extents(shape.begin(), shape.end());
  return py::array_t<double>(extents, data, py::none());
}

// One memcpy is enough because DoubleArray guarantees C-ordered doubles: a cast to it converts an
// array of another type or layout first. Returns the next free position.
double* Copy(const DoubleArray& array, double* out) {
  std::memcpy(out, array.data(), static_cast<std::size_t>(array.size()) * sizeof(double));
  return out + array.size();
}

}  // namespace

bool SetUp(const bench::Workload& workload) {
  try {
    py::module_ module = py::module_::import("bench_workloads");
    // The cast throws if the attribute is not callable, which the handler below reports.
    g_peer = new Peer{module.attr(workload.function.c_str()).cast<py::function>(), &workload, {}};
    for (const auto& shape : workload.array_inputs) g_peer->counts.push_back(bench::ElementCount(shape));
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pybind11 peer: %s\n", e.what());
    return false;
  }
}

void Call(double* in, double* out) {
  const bench::Workload& w = *g_peer->workload;
  py::object result;
  // A lone scalar goes straight to the call operator, with no argument tuple built by hand.
  if (w.scalar_inputs == 1 && w.array_inputs.empty() && w.series_points < 0) {
    result = g_peer->function(in[0]);
  } else {
    py::tuple args(static_cast<std::size_t>(w.scalar_inputs) + w.array_inputs.size() + (w.series_points >= 0 ? 1 : 0));
    std::size_t item = 0;
    for (int i = 0; i < w.scalar_inputs; ++i) args[item++] = py::float_(*in++);
    for (std::size_t a = 0; a < w.array_inputs.size(); ++a) {
      args[item++] = View(w.array_inputs[a], in);
      in += g_peer->counts[a];
    }
    if (w.series_points >= 0) {
      // The point count, in[7], places both views: with 3 points the timestamps start at in + 8
      // and the data at in + 11.
      auto points = static_cast<std::int64_t>(in[7]);
      py::dict series;
      series["time_basis"] = in[2];
      series["data_type"] = in[3];
      series["timestamps"] = View({points}, in + 8);
      series["data"] = View({points}, in + 8 + points);
      args[item++] = series;
    }
    // The star unpacks the tuple into positional arguments, in the order scalars, arrays, series.
    result = g_peer->function(*args);
  }
  auto values = result.cast<py::tuple>();
  for (std::size_t i = 0; i < w.outputs.size(); ++i) {
    switch (w.outputs[i].kind) {
      case bench::Output::Scalar:
        *out++ = values[i].cast<double>();
        break;
      case bench::Output::Vector:
        out = Copy(values[i].cast<DoubleArray>(), out);
        break;
      case bench::Output::Series: {
        auto series = values[i].cast<py::dict>();
        auto timestamps = series["timestamps"].cast<DoubleArray>();
        // Its dimensions fill the fifth and sixth header values below: shape (4, 50) gives 4 and
        // 0, shape (2, 3, 50) gives 2 and 3.
        auto data = series["data"].cast<DoubleArray>();
        *out++ = 20.0;
        *out++ = -3.0;
        *out++ = series["time_basis"].cast<double>();
        *out++ = series["data_type"].cast<double>();
        *out++ = data.ndim() >= 2 ? static_cast<double>(data.shape(0)) : 0.0;
        *out++ = data.ndim() == 3 ? static_cast<double>(data.shape(1)) : 0.0;
        *out++ = 1.0;
        *out++ = static_cast<double>(timestamps.size());
        out = Copy(timestamps, out);
        out = Copy(data, out);
        break;
      }
      case bench::Output::Table: {
        auto table = values[i].cast<py::dict>();
        // The label counts go into the header ahead of the labels themselves, so a reader can tell
        // where rows, columns and data begin.
        auto rows = table["row_labels"].cast<DoubleArray>();
        auto cols = table["col_labels"].cast<DoubleArray>();
        *out++ = static_cast<double>(table["table_dim"].cast<int>());
        *out++ = static_cast<double>(rows.size());
        *out++ = static_cast<double>(cols.size());
        out = Copy(rows, out);
        out = Copy(cols, out);
        out = Copy(table["data"].cast<DoubleArray>(), out);
        break;
      }
    }
  }
}

}  // namespace pybind_peer
