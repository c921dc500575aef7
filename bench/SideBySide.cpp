// Tarn's exported function, the floor (the least the C API allows, with a tuple and with
// vectorcall) and a pybind11 peer, timed in ONE process over the same script function and the
// same input array. The calls run in interleaved blocks of about 10 ms whose order rotates, so
// that this machine's swings in speed (up to 2x between processes, and within one) fall on every
// implementation alike. Before timing, each implementation's output array is checked to be
// byte-identical to Tarn's. A workload of a million-element input (array-1M, series-1M) also
// times "tarn-10": a second copy of the library configured for the same input of 10 elements,
// with the same output, so that input length is the only difference between the two. With
// TARN_BENCH_BEFORE naming another build of the library (an earlier commit's), that build is
// loaded beside it with the same configuration and timed as "tarn-before", for a before-and-after
// comparison within one process.
//
//   tarn-bench-side --workload NAME [--seconds S] [--block-ms MS]
//   tarn-bench-side --workload NAME --only IMPL --calls N     (for callgrind: N calls of IMPL)
//   tarn-bench-side --workload NAME --memory N    (Tarn's resident memory around N calls)
//
// Prints one JSON line: per implementation the median and fastest ns per call over the blocks
// and every block's figure, in the order of the rounds (one block of each implementation).
#include <Python.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "BenchConfig.h"
#include "Floor.h"
#include "PybindPeer.h"
#include "Workloads.h"

namespace fs = std::filesystem;

namespace {

using TarnFunction = void (*)(int, int*, double*, double*);

// Page-aligned storage: every implementation's input and output array starts on a page of its
// own, so that each copy of the script's arrays into an output array has the same source and
// destination offsets, modulo 4 KiB, in every implementation. glibc's memcpy moves blocks of
// more than 2,112 bytes with `rep movsb`, which on this machine's processors is about 25 times
// slower when the destination lies 8 to 24 bytes above the source modulo 4 KiB (a time series
// of 365 points is 2,920 bytes). On the ordinary heap the offsets depended on the allocations
// before, and so on the size of the environment: one implementation could be twice as slow as
// another at the same instruction count.
template <class T>
struct PageAllocator {
  using value_type = T;
  static constexpr std::size_t kPage = 4096;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}  // NOLINT: the standard's rebinding
  T* allocate(std::size_t n) {
    void* p = std::aligned_alloc(kPage, (n * sizeof(T) + kPage - 1) / kPage * kPage);
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { std::free(p); }
  template <class U>
  bool operator==(const PageAllocator<U>&) const { return true; }
};
using Doubles = std::vector<double, PageAllocator<double>>;

enum Impl { kTarn, kTarnShort, kTarnBefore, kFloorTuple, kFloorVector, kPybind, kMemcpy, kImplCount };
const char* const kImplNames[kImplCount] = {"tarn", "tarn-10", "tarn-before", "floor-tuple", "floor-vectorcall",
                                            "pybind11", "memcpy"};

struct Bench {
  TarnFunction tarn = nullptr;
  TarnFunction tarn_short = nullptr;  // the copy configured for 10 input elements
  TarnFunction tarn_before = nullptr;  // the build named by TARN_BENCH_BEFORE
  int status = 0;
  int failed = 0;
  Doubles inputs;
  Doubles short_inputs;
  Doubles outputs[kImplCount];
  const double* source = nullptr;  // what the memcpy reference copies: the script's own array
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
    case kTarnShort:
      for (std::int64_t i = 0; i < n; ++i) {
        b.tarn_short(1, &b.status, b.short_inputs.data(), out);
        b.failed |= b.status;
      }
      break;
    case kTarnBefore:
      for (std::int64_t i = 0; i < n; ++i) {
        b.tarn_before(1, &b.status, in, out);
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
        std::memcpy(out, b.source, static_cast<std::size_t>(b.written) * sizeof(double));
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
  std::int64_t memory_calls = 0;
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
    else if (a == "--memory") o.memory_calls = std::atoll(v);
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

// This process's resident set size in KiB (VmRSS), or -1.
long long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// The workload of the same input with 10 elements, for a workload of a million ("array-1M").
std::string ShortCounterpart(const std::string& name) {
  constexpr std::string_view kMillion = "-1M";
  if (name.size() <= kMillion.size() || name.compare(name.size() - kMillion.size(), kMillion.size(), kMillion) != 0) {
    return {};
  }
  return name.substr(0, name.size() - kMillion.size()) + "-10";
}

// Loads one copy of the library (`file` in the model folder) as a host does: ReportArguments,
// then Initialize. Returns its entry point, or null; `outputs` is the size of its output array.
TarnFunction LoadCopy(const fs::path& file, double& outputs, std::string& error) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    error = std::string("dlopen: ") + dlerror();
    return nullptr;
  }
  auto tarn = reinterpret_cast<TarnFunction>(dlsym(handle, "Tarn"));
  if (!tarn) {
    error = std::string("dlsym: ") + dlerror();
    return nullptr;
  }
  int status = 0;
  double reply[2] = {0.0, 0.0};
  tarn(3, &status, nullptr, reply);
  if (status != 0) {
    error = "ReportArguments of " + file.filename().string() + " failed";
    return nullptr;
  }
  tarn(0, &status, nullptr, nullptr);
  if (status != 0) {
    error = "Initialize of " + file.filename().string() + " failed";
    return nullptr;
  }
  outputs = reply[1];
  return tarn;
}

// The data of the array the workload's function returns for one scalar (out-* workloads), which
// lives as long as the script's module: the memcpy reference copies the very bytes Tarn copies.
const double* ScriptArray(const bench::Workload& workload, double x) {
  PyObject* module = PyImport_ImportModule("bench_workloads");
  PyObject* function = module ? PyObject_GetAttrString(module, workload.function.c_str()) : nullptr;
  PyObject* result = function ? PyObject_CallFunction(function, "d", x) : nullptr;
  const double* data = nullptr;
  if (result && PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 1) {
    Py_buffer view;
    if (PyObject_GetBuffer(PyTuple_GET_ITEM(result, 0), &view, PyBUF_C_CONTIGUOUS) == 0) {
      if (view.len == static_cast<Py_ssize_t>(workload.outputs[0].length * sizeof(double))) {
        data = static_cast<const double*>(view.buf);
      }
      PyBuffer_Release(&view);
    }
  }
  if (!data) PyErr_Print();
  Py_XDECREF(result);
  Py_XDECREF(function);
  Py_XDECREF(module);
  return data;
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
                 "--calls N | --workload NAME --memory N\n");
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
  Bench b;
  std::string error;
  double output_doubles = 0.0;
  if (!(b.tarn = LoadCopy(folder / "Tarn.so", output_doubles, error))) return Fail(error, folder);
  // The 10-element copy beside it, in the same folder, with its own configuration.
  const bench::Workload* short_workload = bench::FindWorkload(all, ShortCounterpart(workload->name));
  if (short_workload && options.memory_calls == 0) {
    fs::copy_file(folder / "Tarn.so", folder / "Short.so");
    std::ofstream(folder / "Short.json") << bench::MakeConfig(*short_workload, TARN_BENCH_PYTHON_HOME).dump(2) << '\n';
    double short_outputs = 0.0;
    if (!(b.tarn_short = LoadCopy(folder / "Short.so", short_outputs, error))) return Fail(error, folder);
    if (short_outputs != output_doubles) return Fail("the 10-element copy reports another output size", folder);
    const std::vector<double> made = bench::MakeInputs(*short_workload);
    b.short_inputs.assign(made.begin(), made.end());
  }
  if (const char* before = std::getenv("TARN_BENCH_BEFORE"); before && *before) {
    fs::copy_file(before, folder / "Before.so");
    fs::copy_file(folder / "Tarn.json", folder / "Before.json");
    double before_outputs = 0.0;
    if (!(b.tarn_before = LoadCopy(folder / "Before.so", before_outputs, error))) return Fail(error, folder);
    if (before_outputs != output_doubles) return Fail("the build before reports another output size", folder);
  }
  if (!floor_calls::SetUp(*workload)) return Fail("the floor could not be set up", folder);
  if (!pybind_peer::SetUp(*workload)) return Fail("the pybind11 peer could not be set up", folder);

  const std::vector<double> made = bench::MakeInputs(*workload);
  b.inputs.assign(made.begin(), made.end());
  b.written = bench::WrittenDoubles(*workload);
  b.has_memcpy = workload->outputs.size() == 1 && workload->outputs[0].kind == bench::Output::Vector &&
                 workload->outputs[0].length >= 10000;
  if (b.has_memcpy) {
    if (!(b.source = ScriptArray(*workload, b.inputs[0]))) return Fail("no array from the script function", folder);
  }
  std::vector<Impl> impls = {kTarn, kFloorTuple, kFloorVector, kPybind};
  if (b.tarn_short) impls.insert(impls.begin() + 1, kTarnShort);
  if (b.tarn_before) impls.insert(impls.begin() + 1, kTarnBefore);
  if (b.has_memcpy) impls.push_back(kMemcpy);
  for (Impl impl : impls) b.outputs[impl].assign(static_cast<std::size_t>(output_doubles), 0.0);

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

  if (options.memory_calls > 0) {
    // Resident memory after 1,000 warm-up calls and after the given number of further calls.
    TimeCalls(b, kTarn, 1000);
    const long long before = ResidentKiB();
    const double seconds = TimeCalls(b, kTarn, options.memory_calls);
    const long long after = ResidentKiB();
    if (b.failed) return Fail("a Calculate call failed", folder);
    std::printf("{\"workload\": \"%s\", \"memory_calls\": %lld, \"rss_before_kib\": %lld, \"rss_after_kib\": %lld, "
                "\"seconds\": %.6f}\n",
                workload->name.c_str(), static_cast<long long>(options.memory_calls), before, after, seconds);
  } else if (!options.only.empty()) {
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
      std::printf("%s\"%s\": {\"median\": %.2f, \"fastest\": %.2f, \"calls_per_block\": %lld, \"blocks\": [", k ? ", " : "",
                  kImplNames[impl], Median(ns[impl]), *std::min_element(ns[impl].begin(), ns[impl].end()),
                  static_cast<long long>(per_block[impl]));
      for (std::size_t i = 0; i < ns[impl].size(); ++i) std::printf("%s%.2f", i ? ", " : "", ns[impl][i]);
      std::printf("]}");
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
