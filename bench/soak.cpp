// Soak run: a long simulation through Tarn.so as GoldSim drives it, checking every call.
//
//   tarn-soak calls [N]    Initialize, N Calculate calls of a model with every input and output
//                          kind, Cleanup (default N = 1,000,000)
//   tarn-soak cycles [M]   M runs of Initialize, Calculate, Cleanup in one process (default 1,000)
//
// The library is a copy in a temporary folder of its own with its configuration and script,
// loaded with dlopen. Every call's status and every output double is checked, and guard words
// around both arrays catch any write outside them. Resident memory is printed before and after,
// with samples along the way. Exit 0 when everything held, 1 otherwise.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using TarnFunction = void (*)(int, int*, double*, double*);

constexpr std::size_t kVector = 50;
constexpr std::size_t kRows = 10, kCols = 10;
constexpr std::size_t kSeriesRows = 2, kSeriesPoints = 24;
constexpr std::size_t kGuards = 16;
constexpr std::uint64_t kGuardBits = 0x7FF4DEADBEEF0002ULL;
// What each output double holds before a call; the doubles a table leaves unused keep it.
constexpr double kFill = -7.0;

// The script returns something of every output kind, each depending on the scalar input `a`,
// so every output double moves from call to call. All values are small multiples of 1/4, so the
// arithmetic is exact and the expected outputs are exactly affine in `a`.
constexpr const char* kScript = R"PY(import numpy as np
import tarn

ROWS = np.arange(5, dtype=float)
COLS = np.arange(4, dtype=float) * 10.0
BASE = np.arange(20, dtype=float).reshape(5, 4)

def calc(a, v, m, ts):
    data = ts["data"]
    total = a + v[0] + m[9, 9] + data[1, -1]
    series = {"time_basis": ts["time_basis"], "data_type": ts["data_type"],
              "timestamps": ts["timestamps"], "data": data + a}
    table = {"table_dim": 2, "row_labels": ROWS + a, "col_labels": COLS, "data": BASE + a}
    return (total, v * 2.0 + a, m + a, series, table)
)PY";

json Config(const std::string& python_home) {
  return {{"python_path", python_home},
          {"script_path", "soak_model.py"},
          {"function_name", "calc"},
          {"log_level", 0},
          {"inputs", json::array({{{"type", "scalar"}},
                                  {{"type", "vector"}, {"dimensions", {kVector}}},
                                  {{"type", "matrix"}, {"dimensions", {kRows, kCols}}},
                                  {{"type", "timeseries"}}})},
          {"outputs", json::array({{{"type", "scalar"}},
                                   {{"type", "vector"}, {"dimensions", {kVector}}},
                                   {{"type", "matrix"}, {"dimensions", {kRows, kCols}}},
                                   {{"type", "timeseries"}, {"dimensions", {kSeriesRows}}, {"max_points", kSeriesPoints}},
                                   {{"type", "table"}, {"max_elements", 40}}})}};
}

// The input array for scalar input a: the other inputs stay the same on every call.
void FillInputs(double* in, double a) {
  std::size_t k = 0;
  in[k++] = a;
  for (std::size_t i = 0; i < kVector; ++i) in[k++] = 0.25 * static_cast<double>(i);
  for (std::size_t i = 0; i < kRows * kCols; ++i) in[k++] = static_cast<double>(i) - 50.0;
  for (double h : {20.0, -3.0, 1.0, 0.0, static_cast<double>(kSeriesRows), 0.0, 1.0, static_cast<double>(kSeriesPoints)}) {
    in[k++] = h;
  }
  for (std::size_t t = 0; t < kSeriesPoints; ++t) in[k++] = 86400.0 * static_cast<double>(t);
  for (std::size_t r = 0; r < kSeriesRows; ++r) {
    for (std::size_t t = 0; t < kSeriesPoints; ++t) in[k++] = static_cast<double>(r * 100 + t);
  }
}

constexpr std::size_t kInputDoubles = 1 + kVector + kRows * kCols + 8 + kSeriesPoints * (1 + kSeriesRows);

// An array with guard words on both sides.
class Guarded {
 public:
  explicit Guarded(std::size_t size) : size_(size), storage_(size + 2 * kGuards, 0.0) {
    for (std::size_t i = 0; i < kGuards; ++i) {
      std::memcpy(&storage_[i], &kGuardBits, sizeof kGuardBits);
      std::memcpy(&storage_[kGuards + size_ + i], &kGuardBits, sizeof kGuardBits);
    }
  }
  double* data() { return storage_.data() + kGuards; }
  std::size_t size() const { return size_; }
  bool GuardsIntact() const {
    for (std::size_t i = 0; i < kGuards; ++i) {
      for (std::size_t at : {i, kGuards + size_ + i}) {
        std::uint64_t bits;
        std::memcpy(&bits, &storage_[at], sizeof bits);
        if (bits != kGuardBits) return false;
      }
    }
    return true;
  }

 private:
  std::size_t size_;
  std::vector<double> storage_;
};

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class Soak {
 public:
  Soak() {
    char folder_template[] = "/tmp/tarn-soak-XXXXXX";
    if (!mkdtemp(folder_template)) throw std::runtime_error("mkdtemp failed");
    folder_ = folder_template;
    fs::copy_file(TARN_SOAK_LIBRARY, folder_ / "Tarn.so");
    std::ofstream(folder_ / "soak_model.py") << kScript;
    std::ofstream(folder_ / "Tarn.json") << Config(TARN_SOAK_PYTHON_HOME).dump(2) << '\n';
    fs::current_path(folder_);
    handle_ = dlopen((folder_ / "Tarn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    tarn_ = reinterpret_cast<TarnFunction>(dlsym(handle_, "Tarn"));
    if (!tarn_) throw std::runtime_error(std::string("dlsym: ") + dlerror());
  }

  const fs::path& folder() const { return folder_; }

  // One call with guarded arrays; false (with a message) when the status or a guard is wrong.
  bool Call(int method, Guarded& in, Guarded& out, int expected_status = 0) {
    int status = -12345;
    tarn_(method, &status, in.data(), out.data());
    if (status != expected_status) return Fault("method " + std::to_string(method) + " gave status " + std::to_string(status));
    if (!in.GuardsIntact() || !out.GuardsIntact()) return Fault("method " + std::to_string(method) + " wrote outside an array");
    return true;
  }

  // Method 3 must report a variable input size (a time series) and the output size.
  bool ReportArguments(std::size_t& outputs) {
    Guarded none(0), reply(2);
    if (!Call(3, none, reply)) return false;
    if (reply.data()[0] != -1.0) return Fault("ReportArguments gave " + std::to_string(reply.data()[0]) + " inputs");
    outputs = static_cast<std::size_t>(reply.data()[1]);
    return true;
  }

  // Learns the affine map from `a` to the outputs from two calls: out(a) = base + a * slope.
  bool Learn(Guarded& in, Guarded& out) {
    FillInputs(in.data(), 0.0);
    std::fill(out.data(), out.data() + out.size(), kFill);
    if (!Call(1, in, out)) return false;
    base_.assign(out.data(), out.data() + out.size());
    FillInputs(in.data(), 1.0);
    std::fill(out.data(), out.data() + out.size(), kFill);
    if (!Call(1, in, out)) return false;
    slope_.resize(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) slope_[i] = out.data()[i] - base_[i];
    return true;
  }

  bool CalculateAndCheck(Guarded& in, Guarded& out, double a) {
    FillInputs(in.data(), a);
    std::fill(out.data(), out.data() + out.size(), kFill);
    if (!Call(1, in, out)) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double expected = base_[i] + a * slope_[i];
      if (out.data()[i] != expected) {
        return Fault("output double " + std::to_string(i) + " is " + std::to_string(out.data()[i]) + ", expected " +
                     std::to_string(expected) + " (a = " + std::to_string(a) + ")");
      }
    }
    return true;
  }

  // The log at level ERROR must hold the banner only.
  bool LogHasNoErrors() {
    std::ifstream log(folder_ / "Tarn_log.txt");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line);) {
      if (++lines > 4) return Fault("the log holds more than its banner: " + line);
    }
    return true;
  }

  bool Fault(const std::string& message) {
    std::fprintf(stderr, "tarn-soak: %s (folder %s kept)\n", message.c_str(), folder_.c_str());
    keep_ = true;
    return false;
  }

  void Finish() {
    if (!keep_) {
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
    }
  }

 private:
  fs::path folder_;
  void* handle_ = nullptr;
  TarnFunction tarn_ = nullptr;
  std::vector<double> base_, slope_;
  bool keep_ = false;
};

// `a` for call n: multiples of 1/4 up to 250, so every value the model computes is exact.
double ScalarFor(long n) { return 0.25 * static_cast<double>(n % 1000); }

int RunCalls(long calls) {
  Soak soak;
  Guarded none(0), in(kInputDoubles);
  const long rss_loaded = ResidentKiB();
  std::size_t output_count = 0;
  if (!soak.ReportArguments(output_count)) return 1;
  Guarded out(output_count);
  if (!soak.Call(0, none, none)) return 1;
  const long rss_initialized = ResidentKiB();
  if (!soak.Learn(in, out)) return 1;
  // Warm-up: first-call allocations, NumPy's caches and the allocator's pools settle.
  for (long n = 0; n < 1000; ++n) {
    if (!soak.CalculateAndCheck(in, out, ScalarFor(n))) return 1;
  }
  const long rss_before = ResidentKiB();
  std::printf("calls: %ld Calculate calls, %zu input and %zu output doubles per call\n", calls, kInputDoubles,
              output_count);
  std::printf("  resident KiB: loaded %ld, after Initialize %ld, after 1,000 warm-up calls %ld\n", rss_loaded,
              rss_initialized, rss_before);
  const auto start = std::chrono::steady_clock::now();
  const long step = calls >= 10 ? calls / 10 : 1;
  for (long n = 1; n <= calls; ++n) {
    if (!soak.CalculateAndCheck(in, out, ScalarFor(n))) {
      std::fprintf(stderr, "tarn-soak: call %ld of %ld failed\n", n, calls);
      return 1;
    }
    if (n % step == 0) {
      std::printf("  after %9ld calls: resident %ld KiB, %.1f s\n", n, ResidentKiB(), Seconds(start));
      std::fflush(stdout);
    }
  }
  const double seconds = Seconds(start);
  const long rss_after = ResidentKiB();
  if (!soak.Call(99, none, none)) return 1;
  const long rss_cleanup = ResidentKiB();
  if (!soak.LogHasNoErrors()) return 1;
  std::printf("  all %ld calls status 0, every output double as expected, no write outside the arrays\n", calls);
  std::printf("  resident KiB: before %ld, after %ld (%+ld), after Cleanup %ld\n", rss_before, rss_after,
              rss_after - rss_before, rss_cleanup);
  std::printf("  %.1f s, %.2f us per call\n", seconds, 1e6 * seconds / static_cast<double>(calls));
  soak.Finish();
  return 0;
}

int RunCycles(long cycles) {
  Soak soak;
  Guarded none(0), in(kInputDoubles);
  std::size_t output_count = 0;
  if (!soak.ReportArguments(output_count)) return 1;
  Guarded out(output_count);
  if (!soak.Call(0, none, none) || !soak.Learn(in, out) || !soak.Call(99, none, none)) return 1;
  auto cycle = [&](long n) {
    return soak.Call(0, none, none) && soak.CalculateAndCheck(in, out, ScalarFor(n)) && soak.Call(99, none, none);
  };
  // Warm-up cycles, as for the calls.
  for (long n = 0; n < 10; ++n) {
    if (!cycle(n)) return 1;
  }
  const long rss_before = ResidentKiB();
  std::printf("cycles: %ld runs of Initialize, Calculate, Cleanup in one process\n", cycles);
  const auto start = std::chrono::steady_clock::now();
  const long step = cycles >= 10 ? cycles / 10 : 1;
  for (long n = 1; n <= cycles; ++n) {
    if (!cycle(n)) {
      std::fprintf(stderr, "tarn-soak: cycle %ld of %ld failed\n", n, cycles);
      return 1;
    }
    if (n % step == 0) {
      std::printf("  after %6ld cycles: resident %ld KiB, %.1f s\n", n, ResidentKiB(), Seconds(start));
      std::fflush(stdout);
    }
  }
  const double seconds = Seconds(start);
  const long rss_after = ResidentKiB();
  if (!soak.LogHasNoErrors()) return 1;
  std::printf("  all %ld cycles worked (status 0, outputs as expected, no write outside the arrays)\n", cycles);
  std::printf("  resident KiB: before %ld, after %ld (%+ld)\n", rss_before, rss_after, rss_after - rss_before);
  std::printf("  %.1f s, %.2f ms per cycle\n", seconds, 1e3 * seconds / static_cast<double>(cycles));
  soak.Finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  long count = 0;
  bool usable = argc <= 3;
  if (argc == 3) {
    char* end = nullptr;
    count = std::strtol(argv[2], &end, 10);
    usable = *end == '\0' && count > 0;
  }
  try {
    if (usable && mode == "calls") return RunCalls(count > 0 ? count : 1'000'000);
    if (usable && mode == "cycles") return RunCycles(count > 0 ? count : 1'000);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-soak: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: tarn-soak calls [N] | cycles [M]\n");
  return 2;
}
