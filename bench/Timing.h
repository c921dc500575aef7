// Timing, memory and reporting helpers shared by the two benchmark programs.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct Options {
  std::string workload;
  int runs = 5;                   // timed runs, each of the same number of calls
  double min_time = 0.3;          // seconds one timed run should last at least
  std::int64_t memory_calls = 0;  // > 0: measure resident memory across this many calls instead
  bool keep = false;              // keep the temporary folder (Tarn only)
};

inline bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        error = std::string(name) + " needs a value";
        return nullptr;
      }
      return argv[++i];
    };
    const char* v = nullptr;
    if (arg == "--workload") {
      if (!(v = value("--workload"))) return false;
      options.workload = v;
    } else if (arg == "--runs") {
      if (!(v = value("--runs"))) return false;
      options.runs = std::atoi(v);
    } else if (arg == "--min-time") {
      if (!(v = value("--min-time"))) return false;
      options.min_time = std::atof(v);
    } else if (arg == "--memory") {
      if (!(v = value("--memory"))) return false;
      options.memory_calls = std::atoll(v);
    } else if (arg == "--keep") {
      options.keep = true;
    } else {
      error = "unknown argument " + arg;
      return false;
    }
  }
  if (options.workload.empty()) {
    error = "--workload is required";
    return false;
  }
  if (options.runs < 1 || options.min_time <= 0.0) {
    error = "--runs must be at least 1 and --min-time positive";
    return false;
  }
  return true;
}

// Seconds taken by n calls of call().
template <class Call>
double TimeCalls(Call& call, std::int64_t n) {
  auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; ++i) call();
  auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

// Picks a call count that makes one run last at least min_time (the calibration doubles as
// warm-up), then times `runs` runs of that many calls. Returns nanoseconds per call, per run.
template <class Call>
std::vector<double> MeasureNsPerCall(Call& call, const Options& options, std::int64_t& calls_per_run) {
  std::int64_t n = 16;
  double elapsed = TimeCalls(call, n);
  while (elapsed < 0.05) {
    n *= 2;
    elapsed = TimeCalls(call, n);
  }
  double per_call = elapsed / static_cast<double>(n);
  calls_per_run = static_cast<std::int64_t>(options.min_time / per_call) + 1;
  if (calls_per_run < 1000) calls_per_run = 1000;
  std::vector<double> ns;
  for (int r = 0; r < options.runs; ++r) {
    double seconds = TimeCalls(call, calls_per_run);
    ns.push_back(seconds * 1e9 / static_cast<double>(calls_per_run));
  }
  return ns;
}

// Resident set size of this process in KiB, from /proc/self/statm.
inline std::int64_t ResidentKiB() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long long size = 0, resident = 0;
  int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (got != 2) return -1;
  return resident * static_cast<long long>(sysconf(_SC_PAGESIZE)) / 1024;
}

// One result line for the report: a JSON object.
inline void PrintTiming(const char* impl, const std::string& workload, std::int64_t calls_per_run,
                        const std::vector<double>& ns, std::uint64_t hash) {
  std::printf("{\"impl\": \"%s\", \"workload\": \"%s\", \"calls_per_run\": %lld, \"hash\": \"%016llx\", \"ns_per_call\": [",
              impl, workload.c_str(), static_cast<long long>(calls_per_run), static_cast<unsigned long long>(hash));
  for (std::size_t i = 0; i < ns.size(); ++i) std::printf("%s%.3f", i ? ", " : "", ns[i]);
  std::printf("]}\n");
  std::fflush(stdout);
}

inline void PrintMemory(const char* impl, const std::string& workload, std::int64_t calls, std::int64_t started_kib,
                        std::int64_t before_kib, std::int64_t after_kib, double seconds, std::uint64_t hash) {
  std::printf("{\"impl\": \"%s\", \"workload\": \"%s\", \"memory_calls\": %lld, \"rss_started_kib\": %lld, "
              "\"rss_before_kib\": %lld, \"rss_after_kib\": %lld, \"seconds\": %.3f, \"hash\": \"%016llx\"}\n",
              impl, workload.c_str(), static_cast<long long>(calls), static_cast<long long>(started_kib),
              static_cast<long long>(before_kib), static_cast<long long>(after_kib), seconds,
              static_cast<unsigned long long>(hash));
  std::fflush(stdout);
}

}  // namespace bench
