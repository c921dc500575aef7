#include "FuzzHarness.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define TARN_FUZZ_LSAN 1
#endif
#endif

#include "Config.h"
#include "Logger.h"
#include "PythonState.h"
#include "Tarn.h"

// Sanitizer settings that suit an embedded interpreter: freed memory is overwritten, so that
// a Python object used after its last reference went away crashes even in uninstrumented code.
extern "C" const char* __asan_default_options() {
  return "max_free_fill_size=256:free_fill_byte=190:detect_stack_use_after_return=0:handle_abort=1";
}
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

namespace fuzz {

namespace {

std::string g_home;
bool g_log_to_file = false;  // $TARN_FUZZ_LOG names a real log file
std::string g_module;

constexpr std::uint64_t kGuardBits = 0x7FF4DEADBEEF0000ULL;   // a signalling NaN, never computed
constexpr std::uint64_t kUnsetBits = 0x7FF5A5A5A5A50000ULL;   // what the output holds before a call

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  file.close();
  if (!file) Fail("could not write " + path);
}

void RemoveHome() {
  std::error_code ignored;
  if (!g_home.empty()) std::filesystem::remove_all(g_home, ignored);
}

std::string ConfigFor(const char* function_name) {
  return std::string("{\"python_path\": \"") + TARN_FUZZ_PYTHON_HOME + "\", \"script_path\": \"" + g_module +
         ".py\", \"function_name\": \"" + function_name + "\", \"log_level\": 3, \"inputs\": [], \"outputs\": []}";
}

// Runs once what the library's error paths load on first use (the traceback module, NumPy's
// conversion machinery), so that their one-time allocations fall into the start-up.
void WarmUp() {
  if (PyRun_SimpleString("import traceback, json, collections\n"
                         "import numpy as np\n"
                         "try:\n"
                         "    raise ValueError('warm-up')\n"
                         "except ValueError as e:\n"
                         "    traceback.format_exception(e)\n"
                         "    traceback.format_exception_only(e)\n"
                         "np.ma.masked_array(np.zeros(2)); np.asmatrix(np.zeros((2, 2)))\n") != 0) {
    Fail("the warm-up script failed");
  }
}

}  // namespace

void Fail(const std::string& message) {
  std::fprintf(stderr, "\n==TARN FUZZ FAILURE== %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& Home() { return g_home; }
const std::string& ModuleName() { return g_module; }
const char* PythonHome() { return TARN_FUZZ_PYTHON_HOME; }

std::string BaselineConfig() { return ConfigFor("calculate"); }

void Setup(int* argc, char*** argv, const char* module_name, const char* script_source) {
  g_module = module_name;

  // Every process gets its own directory, so parallel jobs never share a configuration file.
  // On a RAM file system when there is one: the configuration is rewritten on every run.
  const char* tmp = std::getenv("TARN_FUZZ_TMPDIR");
  if (!tmp || !*tmp) tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
  std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarn-fuzz";
  mkdir(base.c_str(), 0700);
  std::string templ = base + "/" + module_name + "-XXXXXX";
  if (!mkdtemp(templ.data())) Fail("could not create a directory under " + base);
  g_home = templ;
  std::atexit(RemoveHome);

  // The library looks for its configuration beside its own file; linked into this program, its
  // file is the program's name as the dynamic loader keeps it (argv[0]). That name is pointed
  // at this process's directory, while libFuzzer goes on with a copy that keeps the real one.
  char** original = *argv;
  char** copy = new char*[static_cast<std::size_t>(*argc) + 1];
  std::memcpy(copy, original, sizeof(char*) * (static_cast<std::size_t>(*argc) + 1));
  *argv = copy;
  original[0] = strdup((g_home + "/Tarn.so").c_str());
  if (GetConfigFilePath() != g_home + "/Tarn.json") {
    Fail("the library looks for its configuration at " + GetConfigFilePath() + ", not in " + g_home);
  }

  // Python objects on the C heap, so that AddressSanitizer and LeakSanitizer see them.
  setenv("PYTHONMALLOC", "malloc", 0);
  setenv("PYTHONPATH", g_home.c_str(), 1);
  setenv("PYTHONHASHSEED", "0", 1);
  setenv("PYTHONNOUSERSITE", "1", 1);
  setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  unsetenv("PYTHONHOME");
  unsetenv("PYTHONSTARTUP");

  WriteFile(g_home + "/" + g_module + ".py", script_source);
  WriteFile(g_home + "/Tarn.json", BaselineConfig());

  // Opened before the library's first call, whose own setup then only takes the level.
  const char* log = std::getenv("TARN_FUZZ_LOG");
  g_log_to_file = log && *log;
  Logger::Open(g_log_to_file ? log : "/dev/null", LOG_DEBUG);
  // What CPython and NumPy allocate once at start-up and never free is not the library's leak.
#ifdef TARN_FUZZ_LSAN
  __lsan_disable();
#endif
  if (Call(0, nullptr, nullptr) != 0) Fail("Initialize failed for the fixed script; set TARN_FUZZ_LOG to see why");
  if (!PythonManager::script_function) Fail("Initialize succeeded but no script function is loaded");
  WarmUp();
#ifdef TARN_FUZZ_LSAN
  __lsan_enable();
#endif

  // Tracebacks of the scripts' deliberate errors would drown libFuzzer's own output.
  if (!std::getenv("TARN_FUZZ_VERBOSE")) {
    if (PyRun_SimpleString("import sys\n"
                           "class _Discard:\n"
                           "    def write(self, text): return len(text)\n"
                           "    def flush(self): pass\n"
                           "sys.stderr = _Discard()\n") != 0) {
      Fail("could not silence Python's standard error stream");
    }
  }
}

bool LoadConfigText(const std::string& text) {
  WriteFile(g_home + "/Tarn.json", text);
  return LoadConfig().empty();
}

void SetLogLevel(int level) {
  const char* log = std::getenv("TARN_FUZZ_LOG");
  Logger::Open(log && *log ? log : "/dev/null", static_cast<LogLevel>(level));
}

void PrintPythonError() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PySys_SetObject("stderr", PySys_GetObject("__stderr__"));
  PyErr_Restore(type, value, traceback);
  PyErr_Print();
}

int Call(int method, double* inputs, double* outputs) {
  int status = 0x5A5A;
  Tarn(method, &status, inputs, outputs);
  if (g_log_to_file) std::fflush(nullptr);  // a crash right after must not lose the call's lines
  if (status != 0 && status != 1) Fail("method " + std::to_string(method) + " left status " + std::to_string(status));
  if (Py_IsInitialized() && PyErr_Occurred()) {
    PrintPythonError();
    Fail("method " + std::to_string(method) + " returned with a Python exception pending");
  }
  return status;
}

void RestoreBaseline() {
  Call(99, nullptr, nullptr);
  if (!LoadConfigText(BaselineConfig())) Fail("the baseline configuration does not parse");
  if (Call(0, nullptr, nullptr) != 0 || !PythonManager::script_function) Fail("could not load the fixed script again");
}

void SetScriptGlobal(const char* name, PyObject* value) {
  if (!value) Fail(std::string("could not make the value of ") + name);
  PyObject* module = PythonManager::script_module.get();
  if (!module || PyObject_SetAttrString(module, name, value) < 0) Fail(std::string("could not set ") + name);
  Py_DECREF(value);
}

PyObject* GetScriptGlobal(const char* name) {
  PyObject* module = PythonManager::script_module.get();
  if (!module) return nullptr;
  PyObject* value = PyObject_GetAttrString(module, name);
  if (!value) PyErr_Clear();
  return value;
}

InputArray::InputArray(const std::vector<double>& values) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = values.size() * sizeof(double);
  const std::size_t data_pages = (bytes + page - 1) / page;
  mapping_size_ = (data_pages + 1) * page;
  mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) Fail("mmap of the input array failed");
  char* guard_page = static_cast<char*>(mapping_) + data_pages * page;
  data_ = reinterpret_cast<double*>(guard_page - bytes);
  if (bytes) std::memcpy(data_, values.data(), bytes);
  if (mprotect(guard_page, page, PROT_NONE) != 0 || (data_pages && mprotect(mapping_, data_pages * page, PROT_READ) != 0)) {
    Fail("mprotect of the input array failed");
  }
}

InputArray::~InputArray() { munmap(mapping_, mapping_size_); }

OutputArray::OutputArray(std::size_t count) : storage_(count + 2 * kGuard) {
  for (std::size_t i = 0; i < storage_.size(); ++i) {
    bool guard = i < kGuard || i >= kGuard + count;
    storage_[i] = std::bit_cast<double>((guard ? kGuardBits : kUnsetBits) + i);
  }
}

void OutputArray::CheckGuards(const char* after) const {
  const std::size_t count = size();
  for (std::size_t i = 0; i < storage_.size(); ++i) {
    if (i >= kGuard && i < kGuard + count) continue;
    if (std::bit_cast<std::uint64_t>(storage_[i]) != kGuardBits + i) {
      long offset = static_cast<long>(i) - static_cast<long>(kGuard);
      Fail(std::string(after) + " wrote outside the output array of " + std::to_string(count) +
           " doubles, at offset " + std::to_string(offset));
    }
  }
}

}  // namespace fuzz
