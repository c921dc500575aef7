// What both fuzz targets share: one library instance per process driven through its exported
// function, a private configuration file, and GoldSim's arrays with guards around them.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Largest array (in doubles) a run allocates; configurations that ask for more are only counted.
inline constexpr std::int64_t kMaxArrayDoubles = 1 << 18;

// Prints the message and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const std::string& message);

// Once per process, from LLVMFuzzerInitialize: gives this process its own directory (and so its
// own configuration file), writes the script `module_name`.py there, sends the log to
// /dev/null (or $TARN_FUZZ_LOG), starts Python through method 0 and loads the script.
void Setup(int* argc, char*** argv, const char* module_name, const char* script_source);

// The directory and module name chosen by Setup.
const std::string& Home();
const std::string& ModuleName();

// The Python installation this build runs, as the configuration's "python_path".
const char* PythonHome();

// The configuration that Setup loads: the fixed script, DEBUG log, no inputs or outputs.
std::string BaselineConfig();

// Writes text as the configuration file and reads it with LoadConfig, as PythonManager::Initialize
// does on a fresh library. True when it parsed.
bool LoadConfigText(const std::string& text);

// The log level of the following calls (0..3). The log goes nowhere, but every line is built.
void SetLogLevel(int level);

// Prints the pending Python exception to the real standard error stream.
void PrintPythonError();

// Calls Tarn and checks what must hold after every call: the status is 0 or 1 and no Python
// exception is left pending.
int Call(int method, double* inputs, double* outputs);

// Cleanup, then the baseline configuration and the fixed script loaded again with Initialize.
void RestoreBaseline();

// The script module's attribute name set to value (a new reference, taken over).
void SetScriptGlobal(const char* name, PyObject* value);
// A new reference to the script module's attribute, or null.
PyObject* GetScriptGlobal(const char* name);

// GoldSim's input array: exactly the given doubles, ending right at an inaccessible page and
// read-only, so that any read past the end or any write faults, in NumPy's code as well.
class InputArray {
 public:
  explicit InputArray(const std::vector<double>& values);
  ~InputArray();
  InputArray(const InputArray&) = delete;
  InputArray& operator=(const InputArray&) = delete;
  double* data() const { return data_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  double* data_ = nullptr;
};

// GoldSim's output array: `count` doubles framed on both sides by guard values, in an exact-size
// heap block so that AddressSanitizer also sees writes past the guards.
class OutputArray {
 public:
  explicit OutputArray(std::size_t count);
  double* data() { return storage_.data() + kGuard; }
  std::size_t size() const { return storage_.size() - 2 * kGuard; }
  // Fails when a guard value changed.
  void CheckGuards(const char* after) const;

 private:
  static constexpr std::size_t kGuard = 16;
  std::vector<double> storage_;
};

}  // namespace fuzz
