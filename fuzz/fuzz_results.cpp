// Fuzzes what the script returns: the script's prepare() turns the fuzzer's bytes into an
// output configuration and a result for it, which the script function then returns to the
// library's Calculate. Checked after every run: the status is 0 or 1, no guard value around
// the output array changed, no Python exception is left pending, and the library neither kept
// nor released a reference to anything the script returned.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzHarness.h"
#include "FuzzScripts.h"

namespace {

constexpr const char* kModule = "tarn_fuzz_results";

// The named function of the script with the given argument (or none), as text; fails on error.
std::string CallScript(const char* name, PyObject* argument) {
  PyObject* function = fuzz::GetScriptGlobal(name);
  if (!function) fuzz::Fail(std::string("the script has no ") + name);
  PyObject* result = argument ? PyObject_CallOneArg(function, argument) : PyObject_CallNoArgs(function);
  Py_DECREF(function);
  if (!result) {
    fuzz::PrintPythonError();
    fuzz::Fail(std::string("the script's ") + name + " raised");
  }
  std::string text;
  if (PyUnicode_Check(result)) text = PyUnicode_AsUTF8(result);
  Py_DECREF(result);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::Setup(argc, argv, kModule, kResultsScript);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetLogLevel(size ? 3 - (data[0] & 3) : 3);
  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  if (!bytes) fuzz::Fail("could not pass the input to Python");
  const std::string config = CallScript("prepare", bytes);
  Py_DECREF(bytes);
  if (!fuzz::LoadConfigText(config)) fuzz::Fail("the generated configuration does not parse: " + config);

  fuzz::OutputArray counts(2);
  if (fuzz::Call(3, nullptr, counts.data()) != 0) fuzz::Fail("ReportArguments failed for " + config);
  counts.CheckGuards("ReportArguments");
  const auto inputs = static_cast<std::int64_t>(counts.data()[0]);
  const auto outputs = static_cast<std::int64_t>(counts.data()[1]);
  if (inputs < 0 || inputs > fuzz::kMaxArrayDoubles || outputs < 0 || outputs > fuzz::kMaxArrayDoubles) {
    fuzz::Fail("unexpected counts " + std::to_string(inputs) + " and " + std::to_string(outputs) + " for " + config);
  }

  fuzz::InputArray input(std::vector<double>(static_cast<std::size_t>(inputs), 0.5));
  fuzz::OutputArray output(static_cast<std::size_t>(outputs));
  CallScript("baseline", nullptr);
  fuzz::Call(1, input.data(), output.data());
  output.CheckGuards("Calculate");
  const std::string fault = CallScript("check", nullptr);
  if (!fault.empty()) fuzz::Fail(fault);
  return 0;
}
