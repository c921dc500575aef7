// Times Tarn's Calculate call as a host makes it: a copy of the library in a folder of its own
// with its configuration beside it, loaded with dlopen, driven through the exported function.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BenchConfig.h"
#include "Timing.h"
#include "Workloads.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using TarnFunction = void (*)(int, int*, double*, double*);

// Every failure after the folder exists goes through here. The return value of 1 lets main write
// `return Fail(...)`, which skips Cleanup and the folder's removal, so the log stays on disk even
// without --keep.
int Fail(const std::string& message, const fs::path& folder) {
  std::fprintf(stderr, "tarn-bench: %s\n", message.c_str());
  std::ifstream log(folder / "Tarn_log.txt");
  if (log) std::fprintf(stderr, "--- %s ---\n%s\n", (folder / "Tarn_log.txt").c_str(),
                        std::string(std::istreambuf_iterator<char>(log), {}).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  std::string error;
  if (!bench::ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "tarn-bench: %s\nusage: tarn-bench --workload NAME [--runs N] [--min-time S] [--memory CALLS] [--keep]\n",
                 error.c_str());
    return 2;
  }
  const std::vector<bench::Workload> all = bench::AllWorkloads();
  // Points into `all`, so that vector must outlive every use of `workload`.
  const bench::Workload* workload = bench::FindWorkload(all, options.workload);
  if (!workload) {
    std::fprintf(stderr, "tarn-bench: unknown workload %s\n", options.workload.c_str());
    return 2;
  }

  // A folder of its own: the library, its configuration and the script, as a model ships them.
  const fs::path folder = bench::MakeModelFolder(*workload, TARN_BENCH_LIBRARY, TARN_BENCH_SCRIPT, TARN_BENCH_PYTHON_HOME);
  if (folder.empty()) return 1;
  fs::current_path(folder);

  // RTLD_NOW binds all symbols during the load, so no lazy binding falls inside a timed call.
  void* handle = dlopen((folder / "Tarn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(std::string("dlopen: ") + dlerror(), folder);
  auto tarn = reinterpret_cast<TarnFunction>(dlsym(handle, "Tarn"));
  if (!tarn) return Fail(std::string("dlsym: ") + dlerror(), folder);

  std::vector<double> inputs = bench::MakeInputs(*workload);
  int status = 0;
  double reply[2] = {0.0, 0.0};

  tarn(2, &status, nullptr, reply);
  if (status != 0) return Fail("ReportVersion failed", folder);
  tarn(3, &status, nullptr, reply);
  if (status != 0) return Fail("ReportArguments failed", folder);
  // A workload with a time series must report -1 instead of a count. "mixed" expects -1 although
  // its input array holds 10 + 200 + 738 = 948 doubles.
  const double expected_inputs = workload->series_points >= 0 ? -1.0 : static_cast<double>(inputs.size());
  std::int64_t reserved = 0;
  // For "mixed" the sum is 5 scalars + 100 + 738 + 128 = 971.
  for (const bench::OutputSpec& o : workload->outputs) reserved += bench::ReservedDoubles(o);
  if (reply[0] != expected_inputs || reply[1] != static_cast<double>(reserved)) {
    return Fail("ReportArguments gave " + std::to_string(reply[0]) + " inputs and " + std::to_string(reply[1]) +
                    " outputs; expected " + std::to_string(expected_inputs) + " and " + std::to_string(reserved),
                folder);
  }
  // Sized from the reply only after the check above has matched it to the workload. Both arrays
  // are allocated once, outside the timed calls.
  std::vector<double> outputs(static_cast<std::size_t>(reply[1]), 0.0);
  tarn(0, &status, nullptr, nullptr);
  if (status != 0) return Fail("Initialize failed", folder);

  int failed = 0;
  auto call = [&] {
    tarn(1, &status, inputs.data(), outputs.data());
    // Each call overwrites `status`, so OR-ing keeps an early failure visible after later
    // successes. It is tested only once the timing is over.
    failed |= status;
  };

  if (options.memory_calls > 0) {
    // Taken after Initialize but before the first Calculate, so `started` to `before` shows the
    // warm-up's growth and `before` to `after` that of the requested calls.
    std::int64_t started = bench::ResidentKiB();
    bench::TimeCalls(call, 1000);  // first-call allocations and the allocator's pools settle
    std::int64_t before = bench::ResidentKiB();
    double seconds = bench::TimeCalls(call, options.memory_calls);
    std::int64_t after = bench::ResidentKiB();
    if (failed) return Fail("a Calculate call failed", folder);
    bench::PrintMemory("tarn", workload->name, options.memory_calls, started, before, after, seconds,
                       bench::HashDoubles(outputs.data(), bench::WrittenDoubles(*workload)));
  } else {
    std::int64_t calls_per_run = 0;
    std::vector<double> ns = bench::MeasureNsPerCall(call, options, calls_per_run);
    if (failed) return Fail("a Calculate call failed", folder);
    // The hash covers the last call's written doubles as one run from the start of the array: 966
    // of the 971 in "mixed". This works because the table, the one output that reserves more than
    // it writes, comes last.
    bench::PrintTiming("tarn", workload->name, calls_per_run, ns,
                       bench::HashDoubles(outputs.data(), bench::WrittenDoubles(*workload)));
  }

  // Cleanup has to precede dlclose, which may unmap the code `tarn` points to. The result line is
  // already printed, so a failure here changes only the exit code.
  tarn(99, &status, nullptr, nullptr);
  if (status != 0) return Fail("Cleanup failed", folder);
  dlclose(handle);
  if (!options.keep) {
    std::error_code ignored;
    // Leaves the folder before deleting it, as it is still the working directory. The error_code
    // overloads keep a failed removal from throwing.
    fs::current_path("/", ignored);
    fs::remove_all(folder, ignored);
  }
  return 0;
}
