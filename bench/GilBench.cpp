// The cost per Calculate call of "release_gil_between_calls", in ONE process: two copies of Tarn
// over the same script and inputs, one configured to release the interpreter's lock between
// calls and one not, timed in interleaved blocks of about 10 ms whose order alternates. After a
// block of the releasing copy this program takes the lock back, so that the other copy's block
// runs as it does in a process where no copy releases it.
//
//   tarn-bench-gil --workload NAME [--seconds S] [--block-ms MS]
//
// Prints one JSON line: per copy the median and fastest ns per call over the blocks.
#include <Python.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchConfig.h"
#include "Workloads.h"

namespace fs = std::filesystem;

namespace {

using TarnFunction = void (*)(int, int*, double*, double*);

struct Copy {
  const char* name;
  TarnFunction tarn = nullptr;
  std::vector<double> outputs;
  std::vector<double> ns;
};

int Fail(const std::string& message) {
  std::fprintf(stderr, "tarn-bench-gil: %s\n", message.c_str());
  return 1;
}

double TimeCalls(Copy& copy, std::vector<double>& inputs, std::int64_t n, int& failed) {
  int status = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; ++i) {
    copy.tarn(1, &status, inputs.data(), copy.outputs.data());
    failed |= status;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes back the lock the releasing copy left released; its next call releases it again.
void HoldLock() {
  if (!PyGILState_Check()) PyEval_RestoreThread(PyGILState_GetThisThreadState());
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::string workload_name;
  double seconds = 2.0, block_ms = 10.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--workload") workload_name = argv[i + 1];
    else if (arg == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (arg == "--block-ms") block_ms = std::atof(argv[i + 1]);
    else return Fail("usage: tarn-bench-gil --workload NAME [--seconds S] [--block-ms MS]");
  }
  const std::vector<bench::Workload> all = bench::AllWorkloads();
  const bench::Workload* workload = bench::FindWorkload(all, workload_name);
  if (!workload) return Fail("unknown workload " + workload_name);

  // One model folder, two copies: Tarn.so holds the lock, Released.so releases it.
  const fs::path folder =
      bench::MakeModelFolder(*workload, TARN_BENCH_LIBRARY, TARN_BENCH_SCRIPT, TARN_BENCH_PYTHON_HOME);
  if (folder.empty()) return 1;
  fs::copy_file(folder / "Tarn.so", folder / "Released.so");
  nlohmann::json config = bench::MakeConfig(*workload, TARN_BENCH_PYTHON_HOME);
  config["release_gil_between_calls"] = true;
  std::ofstream(folder / "Released.json") << config.dump(2) << '\n';
  fs::current_path(folder);

  Copy copies[2] = {{"held", nullptr, {}, {}}, {"released", nullptr, {}, {}}};
  const char* files[2] = {"Tarn.so", "Released.so"};
  for (int c = 0; c < 2; ++c) {
    void* handle = dlopen((folder / files[c]).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return Fail(std::string("dlopen: ") + dlerror());
    copies[c].tarn = reinterpret_cast<TarnFunction>(dlsym(handle, "Tarn"));
    if (!copies[c].tarn) return Fail(std::string("dlsym: ") + dlerror());
    int status = 0;
    double reply[2] = {0.0, 0.0};
    copies[c].tarn(3, &status, nullptr, reply);
    copies[c].tarn(0, &status, nullptr, nullptr);
    if (status != 0) return Fail(std::string("Initialize of ") + files[c] + " failed");
    copies[c].outputs.assign(static_cast<std::size_t>(reply[1]), 0.0);
  }
  HoldLock();
  std::vector<double> inputs = bench::MakeInputs(*workload);
  int failed = 0;

  std::int64_t per_block[2] = {};
  for (int c = 0; c < 2; ++c) {
    std::int64_t n = 8;
    double t = TimeCalls(copies[c], inputs, n, failed);
    while (t < 0.02) t = TimeCalls(copies[c], inputs, n *= 2, failed);
    per_block[c] = std::max<std::int64_t>(1, static_cast<std::int64_t>(block_ms / 1000.0 * static_cast<double>(n) / t));
    HoldLock();
  }
  const int blocks = std::max(4, static_cast<int>(seconds * 1000.0 / (2.0 * block_ms)));
  for (int block = 0; block < blocks; ++block) {
    for (int k = 0; k < 2; ++k) {
      Copy& copy = copies[(k + block) % 2];
      const std::int64_t n = per_block[(k + block) % 2];
      copy.ns.push_back(TimeCalls(copy, inputs, n, failed) * 1e9 / static_cast<double>(n));
      HoldLock();
    }
  }
  if (failed) return Fail("a Calculate call failed");
  if (copies[0].outputs != copies[1].outputs) return Fail("the two copies wrote different outputs");

  std::printf("{\"workload\": \"%s\", \"blocks\": %d", workload->name.c_str(), blocks);
  for (const Copy& copy : copies) {
    std::printf(", \"%s\": {\"median_ns\": %.1f, \"min_ns\": %.1f}", copy.name, Median(copy.ns),
                *std::min_element(copy.ns.begin(), copy.ns.end()));
  }
  std::printf(", \"added_ns\": %.1f}\n", Median(copies[1].ns) - Median(copies[0].ns));
  std::error_code ignored;
  fs::current_path("/", ignored);
  fs::remove_all(folder, ignored);
  return 0;
}
