// Tarn's exported function, the floor (the least the C API allows, with a tuple and with
// vectorcall) and a pybind11 peer, timed in ONE process over the same script function and the
// same input array. The calls run in interleaved blocks of about 10 ms whose order rotates, so
// that this machine's swings in speed (up to 2x between processes, and within one) fall on every
// implementation alike. Before timing, each implementation's output array is checked to be
// byte-identical to Tarn's.
//
//   tarn-bench-side --workload NAME [--seconds S] [--block-ms MS]
//   tarn-bench-side --workload NAME --only IMPL --calls N     (for callgrind: N calls of IMPL)
//
// Prints one JSON line: per implementation the median and fastest ns per call over the blocks.
#include <Python.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchConfig.h"
#include "Floor.h"
#include "PybindPeer.h"
#include "Workloads.h"

namespace fs = std::filesystem;

namespace {

using TarnFunction = void (*)(int, int*, double*, double*);

enum Impl { kTarn, kFloorTuple, kFloorVector, kPybind, kMemcpy, kImplCount };
const char* const kImplNames[kImplCount] = {"tarn", "floor-tuple", "floor-vectorcall", "pybind11", "memcpy"};

struct Bench {
  TarnFunction tarn = nullptr;
  int status = 0;
  int failed = 0;
  std::vector<double> inputs;
  std::vector<double> outputs[kImplCount];
  std::vector<double> source;  // what the memcpy reference copies (out-* workloads)
  std::int64_t written = 0;    // doubles one call writes
  bool has_memcpy = false;
};

// n calls of one implementation, the loop specialised per implementation so that no indirect
// call is timed.
__attribute__((noinline)) double TimeCalls(Bench& b, Impl impl, std::int64_t n) {
  double* in = b.inputs.data();
  double* out = b.outputs[impl].data();
  auto start = std::chrono::steady_clock::now();
  switch (impl) {
    case kTarn:
      for (std::int64_t i = 0; i < n; ++i) {
        b.tarn(1, &b.status, in, out);
        b.failed |= b.status;
      }
      break;
    case kFloorTuple:
      for (std::int64_t i = 0; i < n; ++i) floor_calls::CallWithTuple(in, out);
      break;
    case kFloorVector:
      for (std::int64_t i = 0; i < n; ++i) floor_calls::CallWithVector(in, out);
      break;
    case kPybind:
      for (std::int64_t i = 0; i < n; ++i) pybind_peer::Call(in, out);
      break;
    case kMemcpy:
      for (std::int64_t i = 0; i < n; ++i) {
        std::memcpy(out, b.source.data(), static_cast<std::size_t>(b.written) * sizeof(double));
        asm volatile("" : : "r"(out) : "memory");
      }
      break;
    default:
      break;
  }
  auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(stop - start).count();
}

struct Options {
  std::string workload;
  double seconds = 2.0;
  double block_ms = 10.0;
  std::string only;
  std::int64_t calls = 0;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--workload") o.workload = v;
    else if (a == "--seconds") o.seconds = std::atof(v);
    else if (a == "--block-ms") o.block_ms = std::atof(v);
    else if (a == "--only") o.only = v;
    else if (a == "--calls") o.calls = std::atoll(v);
    else return false;
  }
  return !o.workload.empty() && o.seconds > 0 && o.block_ms > 0;
}

int Fail(const std::string& message, const fs::path& folder) {
  std::fprintf(stderr, "tarn-bench-side: %s\n", message.c_str());
  std::ifstream log(folder / "Tarn_log.txt");
  if (log) std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
  return 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: tarn-bench-side --workload NAME [--seconds S] [--block-ms MS] | --workload NAME --only IMPL "
                 "--calls N\n");
    return 2;
  }
  const std::vector<bench::Workload> all = bench::AllWorkloads();
  const bench::Workload* workload = bench::FindWorkload(all, options.workload);
  if (!workload) {
    std::fprintf(stderr, "tarn-bench-side: unknown workload %s\n", options.workload.c_str());
    return 2;
  }

  // Tarn first: a copy of the library in a model folder of its own, loaded as a host loads it.
  // Its Initialize starts the interpreter, which the floor and the peer then share.
  const fs::path folder =
      bench::MakeModelFolder(*workload, TARN_BENCH_LIBRARY, TARN_BENCH_SCRIPT, TARN_BENCH_PYTHON_HOME);
  if (folder.empty()) return 1;
  fs::current_path(folder);
  void* handle = dlopen((folder / "Tarn.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return Fail(std::string("dlopen: ") + dlerror(), folder);
  Bench b;
  b.tarn = reinterpret_cast<TarnFunction>(dlsym(handle, "Tarn"));
  if (!b.tarn) return Fail(std::string("dlsym: ") + dlerror(), folder);
  double reply[2] = {0.0, 0.0};
  b.tarn(3, &b.status, nullptr, reply);
  if (b.status != 0) return Fail("ReportArguments failed", folder);
  b.tarn(0, &b.status, nullptr, nullptr);
  if (b.status != 0) return Fail("Initialize failed", folder);
  if (!floor_calls::SetUp(*workload)) return Fail("the floor could not be set up", folder);
  if (!pybind_peer::SetUp(*workload)) return Fail("the pybind11 peer could not be set up", folder);

  b.inputs = bench::MakeInputs(*workload);
  b.written = bench::WrittenDoubles(*workload);
  b.has_memcpy = workload->outputs.size() == 1 && workload->outputs[0].kind == bench::Output::Vector &&
                 workload->outputs[0].length >= 10000;
  if (b.has_memcpy) {
    b.source.resize(static_cast<std::size_t>(b.written));
    for (std::size_t i = 0; i < b.source.size(); ++i) b.source[i] = static_cast<double>(i);
  }
  std::vector<Impl> impls = {kTarn, kFloorTuple, kFloorVector, kPybind};
  if (b.has_memcpy) impls.push_back(kMemcpy);
  for (Impl impl : impls) b.outputs[impl].assign(static_cast<std::size_t>(reply[1]), 0.0);

  // One call each, then the written doubles must be byte-identical to Tarn's.
  for (Impl impl : impls) TimeCalls(b, impl, 1);
  if (b.failed) return Fail("a Calculate call failed", folder);
  std::string mismatch;
  for (Impl impl : impls) {
    if (std::memcmp(b.outputs[impl].data(), b.outputs[kTarn].data(), static_cast<std::size_t>(b.written) * 8) != 0) {
      mismatch += std::string(mismatch.empty() ? "" : ", ") + kImplNames[impl];
    }
  }
  if (!mismatch.empty()) return Fail("output arrays differ from Tarn's: " + mismatch, folder);

  if (!options.only.empty()) {
    auto it = std::find_if(impls.begin(), impls.end(), [&](Impl i) { return options.only == kImplNames[i]; });
    if (it == impls.end()) return Fail("unknown implementation " + options.only, folder);
    TimeCalls(b, *it, options.calls);
    std::printf("{\"workload\": \"%s\", \"impl\": \"%s\", \"calls\": %lld}\n", workload->name.c_str(),
                kImplNames[*it], static_cast<long long>(options.calls));
  } else {
    // Calls per block: about block_ms for each implementation (the calibration warms up too).
    std::int64_t per_block[kImplCount] = {};
    for (Impl impl : impls) {
      std::int64_t n = 8;
      double t = TimeCalls(b, impl, n);
      while (t < 0.02) t = TimeCalls(b, impl, n *= 2);
      per_block[impl] = std::max<std::int64_t>(1, static_cast<std::int64_t>(options.block_ms / 1000.0 * static_cast<double>(n) / t));
    }
    const int blocks = std::max(4, static_cast<int>(options.seconds * 1000.0 / (options.block_ms * static_cast<double>(impls.size()))));
    std::vector<double> ns[kImplCount];
    for (int block = 0; block < blocks; ++block) {
      for (std::size_t k = 0; k < impls.size(); ++k) {
        Impl impl = impls[(k + static_cast<std::size_t>(block)) % impls.size()];
        double seconds = TimeCalls(b, impl, per_block[impl]);
        ns[impl].push_back(seconds * 1e9 / static_cast<double>(per_block[impl]));
      }
    }
    if (b.failed) return Fail("a Calculate call failed", folder);
    std::printf("{\"workload\": \"%s\", \"blocks\": %d, \"identical\": true, \"impls\": {", workload->name.c_str(), blocks);
    for (std::size_t k = 0; k < impls.size(); ++k) {
      Impl impl = impls[k];
      std::printf("%s\"%s\": {\"median\": %.2f, \"fastest\": %.2f, \"calls_per_block\": %lld}", k ? ", " : "",
                  kImplNames[impl], Median(ns[impl]), *std::min_element(ns[impl].begin(), ns[impl].end()),
                  static_cast<long long>(per_block[impl]));
    }
    std::printf("}}\n");
  }
  std::fflush(stdout);
  // The process ends here without Cleanup or dlclose: the peer's and the floor's objects live
  // in the interpreter Tarn started.
  std::error_code ignored;
  fs::current_path("/", ignored);
  fs::remove_all(folder, ignored);
  std::_Exit(0);
}
