// The floor as a program of its own: starts Python itself and times the floor's tuple call.
#include <Python.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Floor.h"
#include "Timing.h"
#include "Workloads.h"

namespace {

// Starts Python from the configured home with the benchmark script's folder on the path.
bool StartPython() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, TARN_BENCH_PYTHON_HOME);
  // Skipped when the home could not be set, so that status keeps the first failure. The
  // configuration owns its strings and is cleared on either outcome.
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) return false;
  // A borrowed reference, so it is not released here; folder is a new one, and the list takes its
  // own reference to it.
  PyObject* path = PySys_GetObject("path");
  PyObject* folder = PyUnicode_FromString(TARN_BENCH_SCRIPT_DIR);
  PyList_Append(path, folder);
  Py_DECREF(folder);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  std::string error;
  if (!bench::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "tarn-bench-floor: %s\nusage: tarn-bench-floor --workload NAME [--runs N] [--min-time S] [--memory CALLS]\n",
                 error.c_str());
    return 2;
  }
  const std::vector<bench::Workload> all = bench::AllWorkloads();
  const bench::Workload* workload = bench::FindWorkload(all, options.workload);
  if (!workload) {
    std::fprintf(stderr, "tarn-bench-floor: unknown workload %s\n", options.workload.c_str());
    return 2;
  }
  // SetUp needs the interpreter that StartPython brings up, so the order matters. A failure here
  // exits with 1, while bad arguments or an unknown workload exit with 2.
  if (!StartPython() || !floor_calls::SetUp(*workload)) {
    std::fprintf(stderr, "tarn-bench-floor: could not start Python and load bench_workloads.%s\n",
                 workload->function.c_str());
    return 1;
  }

  std::vector<double> inputs = bench::MakeInputs(*workload);
  // Room for the outputs at their reserved sizes, reused by each call; the hashes below cover just
  // the first WrittenDoubles values.
  std::int64_t reserved = 0;
  for (const bench::OutputSpec& o : workload->outputs) reserved += bench::ReservedDoubles(o);
  std::vector<double> outputs(static_cast<std::size_t>(reserved), 0.0);
  auto call = [&] { floor_calls::CallWithTuple(inputs.data(), outputs.data()); };

  if (options.memory_calls > 0) {
    std::int64_t started = bench::ResidentKiB();
    // Runs 1000 calls before the second reading, so that memory taken on first use falls between
    // started and before. Growth from before to after then belongs to the memory_calls calls.
    bench::TimeCalls(call, 1000);
    std::int64_t before = bench::ResidentKiB();
    double seconds = bench::TimeCalls(call, options.memory_calls);
    std::int64_t after = bench::ResidentKiB();
    bench::PrintMemory("floor", workload->name, options.memory_calls, started, before, after, seconds,
                       bench::HashDoubles(outputs.data(), bench::WrittenDoubles(*workload)));
  } else {
    // Passed to MeasureNsPerCall first and printed with the timings afterwards.
    std::int64_t calls_per_run = 0;
    std::vector<double> ns = bench::MeasureNsPerCall(call, options, calls_per_run);
    bench::PrintTiming("floor", workload->name, calls_per_run, ns,
                       bench::HashDoubles(outputs.data(), bench::WrittenDoubles(*workload)));
  }
  return 0;
}
