// What a new realization costs: Cleanup followed by Initialize, for the reservoir example, as
// GoldSim calls them with "Run Cleanup after each realization" set.
//
//   tarn-bench-cycle [--cycles N] [--steps S] [--round R] [--library PATH] [--helper]
//
// Copies the library (the built one, or PATH), examples/reservoir's configuration (pointed at
// this machine's Python) and its script into a temporary folder (with --helper, the script also
// imports a helper module of its own from there: a copy of itself), loads the library with dlopen
// and runs N realizations of S Calculate calls each. Only the Cleanup and the Initialize that
// follow each realization are timed; the medians and the 90th percentiles are printed, with the
// resident memory after the first and after the last realization. After every R realizations
// (--round R, 100 unless given), in the same process and interpreter, a plain-Python loop drops
// the modules that a realization imports from the folder from sys.modules and imports them
// again, R times: the least that reading them afresh can cost, to set the Cleanup + Initialize
// figure against. Each round's two medians give a ratio; their median is printed with the
// range, since a machine's speed drifts within a process too.
#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Timing.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using TarnFunction = void (*)(int, int*, double*, double*);
using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[i];
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "tarn-bench-cycle: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 2000, steps = 10, round = 100;
  std::string library = TARN_BENCH_LIBRARY;
  bool helper = false;
  for (int i = 1; i < argc; i += 2) {
    if (std::strcmp(argv[i], "--helper") == 0) {
      helper = true;
      --i;
      continue;
    }
    if (i + 1 >= argc) return Fail(std::string("missing value after ") + argv[i]);
    if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--steps") == 0) steps = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--round") == 0) round = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--library") == 0) library = argv[i + 1];
    else return Fail(std::string("unknown argument ") + argv[i]);
  }
  if (cycles < 1 || steps < 0 || round < 1) return Fail("--cycles and --round must be at least 1, --steps at least 0");

  char folder_template[] = "/tmp/tarn-bench-cycle-XXXXXX";
  if (!mkdtemp(folder_template)) return Fail("mkdtemp failed");
  const fs::path folder = folder_template;
  const fs::path example = TARN_BENCH_EXAMPLES "/reservoir";
  fs::copy_file(library, folder / "Tarn.so");
  fs::copy_file(example / "reservoir.py", folder / "reservoir.py");
  if (helper) {
    fs::copy_file(example / "reservoir.py", folder / "reservoir_helper.py");
    std::ifstream in(folder / "reservoir.py");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(folder / "reservoir.py") << "import reservoir_helper\n" << text;
  }
  json config = json::parse(std::ifstream(example / "Tarn.json"));
  config["python_path"] = TARN_BENCH_PYTHON_HOME;
  std::ofstream(folder / "Tarn.json") << config.dump(2) << '\n';
  fs::current_path(folder);

  void* handle = dlopen((folder / "Tarn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(std::string("dlopen: ") + dlerror());
  auto tarn = reinterpret_cast<TarnFunction>(dlsym(handle, "Tarn"));
  if (!tarn) return Fail(std::string("dlsym: ") + dlerror());

  // inflow, demand, evaporation, then capacity, initial storage and area when full.
  double inputs[6] = {59.09, 90.53, 1.02, 20000.0, 19000.0, 9.5};
  double outputs[5] = {};
  int status = 0;
  tarn(0, &status, nullptr, nullptr);
  if (status != 0) return Fail("the first Initialize failed");

  // The interpreter's thread holds its lock between calls: the plain loop runs between an
  // Initialize and the next call, on the modules from the folder (found once).
  using RunString = int (*)(const char*);
  auto run_python = reinterpret_cast<RunString>(dlsym(handle, "PyRun_SimpleString"));
  std::string plain_modules;
  auto plain = [&](int times) -> double {
    if (!run_python) return -1.0;
    std::string text = R"PY(
import importlib, os, sys, time
if "tarn_bench_names" not in globals():
    here = os.path.join(os.path.normcase(os.path.abspath(".")), "")
    tarn_bench_names = [n for n, m in list(sys.modules.items())
                        if isinstance(getattr(m, "__file__", None), str)
                        and os.path.normcase(os.path.abspath(m.__file__)).startswith(here)]
times = []
for _ in range(TIMES):
    start = time.perf_counter()
    for n in tarn_bench_names:
        del sys.modules[n]
    for n in tarn_bench_names:
        importlib.import_module(n)
    times.append(time.perf_counter() - start)
times.sort()
with open("plain.txt", "w") as f:
    f.write("%f %s" % (times[len(times) // 2] * 1e6, ",".join(tarn_bench_names)))
)PY";
    text.replace(text.find("TIMES"), 5, std::to_string(times));
    double median = -1.0;
    if (run_python(text.c_str()) == 0) {
      std::ifstream result(folder / "plain.txt");
      result >> median >> plain_modules;
    }
    return median;
  };

  std::vector<double> cleanup_us, initialize_us, cycle_us, plain_us, ratios;
  std::int64_t first_kib = 0;
  for (int c = 0; c < cycles; ++c) {
    for (int s = 0; s < steps; ++s) {
      tarn(1, &status, inputs, outputs);
      if (status != 0) return Fail("a Calculate call failed");
    }
    Clock::time_point start = Clock::now();
    tarn(99, &status, nullptr, nullptr);
    Clock::time_point cleaned = Clock::now();
    if (status != 0) return Fail("Cleanup failed");
    tarn(0, &status, nullptr, nullptr);
    Clock::time_point initialized = Clock::now();
    if (status != 0) return Fail("Initialize failed");
    cleanup_us.push_back(Microseconds(cleaned - start));
    initialize_us.push_back(Microseconds(initialized - cleaned));
    cycle_us.push_back(Microseconds(initialized - start));
    if (c == 0) first_kib = bench::ResidentKiB();
    if ((c + 1) % round == 0 || c + 1 == cycles) {
      const int in_round = (c % round) + 1;
      const double plain_median = plain(in_round);
      if (plain_median > 0) {
        const std::vector<double> last(cycle_us.end() - in_round, cycle_us.end());
        plain_us.push_back(plain_median);
        ratios.push_back(Percentile(last, 0.5) / plain_median);
      }
    }
  }
  const std::int64_t last_kib = bench::ResidentKiB();

  tarn(99, &status, nullptr, nullptr);

  std::printf("%d realizations of %d steps; Cleanup + Initialize, us: median %.0f (p90 %.0f); "
              "Cleanup median %.0f, Initialize median %.0f; resident %lld KiB after the first, %lld after the last\n",
              cycles, steps, Percentile(cycle_us, 0.5), Percentile(cycle_us, 0.9), Percentile(cleanup_us, 0.5),
              Percentile(initialize_us, 0.5), static_cast<long long>(first_kib), static_cast<long long>(last_kib));
  if (!ratios.empty()) {
    std::printf("plain Python, the same process: drop and import again %s, us: median %.0f; Cleanup + Initialize is "
                "%.2fx that (the median of %zu rounds' ratios, %.2f to %.2f)\n",
                plain_modules.c_str(), Percentile(plain_us, 0.5), Percentile(ratios, 0.5), ratios.size(),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  }
  std::error_code ignored;
  fs::current_path("/", ignored);
  fs::remove_all(folder, ignored);
  return 0;
}
