// Fuzzes the configuration: each input becomes the library's configuration file, which is then
// read, counted (method 3) and, when the counts are usable, run through a Calculate (method 1)
// with an input array of exactly the reported size and a guarded output array of the reported
// size. Sometimes the script is also reloaded under the fuzzed configuration (Cleanup, then
// Initialize).
//
// An input that starts with '{', '[' or white space is the configuration text itself, up to
// an optional NUL; the bytes after the NUL drive the run (log level, input values, script
// variants). Any other input drives a generator that builds a configuration from the library's
// keys with values of every JSON kind.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "ArgumentPlan.h"
#include "Config.h"
#include "FuzzHarness.h"
#include "FuzzScripts.h"
#include "PythonState.h"

namespace {

constexpr const char* kModule = "tarn_fuzz_config";
// The only modules a fuzzed configuration may import on reload: the fixed script and names
// that exist nowhere. Anything else could run arbitrary standard-library code.
constexpr const char* kMissingModule = "tarn_fuzz_missing";

// ---- The configuration generator -----------------------------------------------------------

json Number(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 13)) {
    case 0: return in.ConsumeIntegralInRange(-3, 3);
    case 1: return -1;
    case 2: return std::numeric_limits<std::int32_t>::max();
    case 3: return static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    case 4: return std::numeric_limits<std::int64_t>::min();
    case 5: return std::numeric_limits<std::uint64_t>::max();
    case 6: return 2.7;
    case 7: return -0.5;
    case 8: return 1e300;
    case 9: return in.ConsumeFloatingPoint<double>();
    case 10: return 65536;
    case 11: return 46341;  // squared, past the 32-bit range
    case 12: return in.ConsumeBool();
    default: return in.ConsumeIntegralInRange(0, 6);
  }
}

json Value(FuzzedDataProvider& in, int depth);

json WrongKind(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: return nullptr;
    case 1: return in.ConsumeRandomLengthString(12);
    case 2: return Number(in);
    case 3: return json::object();
    case 4: return json::array();
    case 5: return json::array({Value(in, depth + 1)});
    default: return json::object({{in.ConsumeRandomLengthString(6), Value(in, depth + 1)}});
  }
}

json Value(FuzzedDataProvider& in, int depth) {
  if (depth > 3) return Number(in);
  return in.ConsumeBool() ? Number(in) : WrongKind(in, depth);
}

json Extent(FuzzedDataProvider& in) {
  // Mostly small extents, so that a good share of configurations reaches the Calculate.
  if (in.ConsumeIntegralInRange(0, 3) != 0) return in.ConsumeIntegralInRange(0, 5);
  return Value(in, 2);
}

json Dimensions(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return WrongKind(in, 1);
    case 1: return json::array();
    default: {
      json dims = json::array();
      int n = in.ConsumeIntegralInRange(1, 4);
      for (int i = 0; i < n; ++i) dims.push_back(Extent(in));
      return dims;
    }
  }
}

std::string TypeName(FuzzedDataProvider& in, bool output) {
  static const char* const kInputTypes[] = {"scalar", "timeseries", "vector", "matrix", "Scalar", "TimeSeries", "", "table"};
  static const char* const kOutputTypes[] = {"scalar", "timeseries", "table", "vector", "Table", "timeseries ", "", "matrix"};
  if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeRandomLengthString(10);
  return (output ? kOutputTypes : kInputTypes)[in.ConsumeIntegralInRange(0, 7)];
}

json Entry(FuzzedDataProvider& in, bool output) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) return WrongKind(in, 1);
  json entry = json::object();
  std::uint8_t keys = in.ConsumeIntegral<std::uint8_t>();
  if (!(keys & 0x80)) entry["type"] = in.ConsumeIntegralInRange(0, 15) ? json(TypeName(in, output)) : WrongKind(in, 1);
  if (!(keys & 0x40)) entry["dimensions"] = Dimensions(in);
  if (keys & 0x01) entry["max_points"] = in.ConsumeBool() ? json(in.ConsumeIntegralInRange(0, 40)) : Value(in, 1);
  if (keys & 0x02) entry["max_elements"] = in.ConsumeBool() ? json(in.ConsumeIntegralInRange(0, 120)) : Value(in, 1);
  if (keys & 0x04) entry[in.ConsumeRandomLengthString(8)] = Value(in, 1);
  return entry;
}

json EntryList(FuzzedDataProvider& in, bool output) {
  if (in.ConsumeIntegralInRange(0, 11) == 0) return WrongKind(in, 1);
  json list = json::array();
  int n = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < n; ++i) list.push_back(Entry(in, output));
  return list;
}

json ScriptPath(FuzzedDataProvider& in) {
  static const char* const kPaths[] = {"tarn_fuzz_config.py", "tarn_fuzz_config", "tarn_fuzz_config.pyc",
                                       "tarn_fuzz_missing.py", "", ".py", "tarn_fuzz_config.py.py", "py"};
  if (in.ConsumeIntegralInRange(0, 7) == 0) return WrongKind(in, 1);
  return kPaths[in.ConsumeIntegralInRange(0, 7)];
}

json FunctionName(FuzzedDataProvider& in) {
  static const char* const kNames[] = {"calculate", "calculate", "missing", "", "_value", "config_text", "__doc__", "Calculate"};
  if (in.ConsumeIntegralInRange(0, 7) == 0) return WrongKind(in, 1);
  return kNames[in.ConsumeIntegralInRange(0, 7)];
}

json GenerateConfig(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 15) == 0) return WrongKind(in, 0);
  json config = json::object();
  std::uint8_t keys = in.ConsumeIntegral<std::uint8_t>();
  if (!(keys & 0x01)) config["python_path"] = in.ConsumeIntegralInRange(0, 7) ? json(fuzz::PythonHome()) : WrongKind(in, 1);
  if (!(keys & 0x02)) config["script_path"] = ScriptPath(in);
  if (!(keys & 0x04)) config["function_name"] = FunctionName(in);
  if (keys & 0x08) config["log_level"] = Value(in, 1);
  if (keys & 0x10) config["script_name"] = in.ConsumeBool() ? json(in.ConsumeRandomLengthString(12)) : WrongKind(in, 1);
  if (!(keys & 0x20)) config["inputs"] = EntryList(in, false);
  if (!(keys & 0x40)) config["outputs"] = EntryList(in, true);
  return config;
}

// ---- What the counts must be, worked out independently -----------------------------------

// An extent as the library reads it; empty for a value it refuses or raises on.
std::optional<std::int64_t> ModelExtent(const json& v) {
  std::int64_t e = 0;
  if (v.is_boolean()) {
    e = v.get<bool>();
  } else if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return {};
    e = static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    e = v.get<std::int64_t>();
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    if (!(d > -2147483649.0 && d < 2147483648.0)) return {};
    e = static_cast<std::int64_t>(d);
  } else {
    return {};
  }
  if (e < 0 || e > std::numeric_limits<std::int32_t>::max()) return {};
  return e;
}

bool IsEmptyDims(const json& d) { return d.is_null() || ((d.is_array() || d.is_object()) && d.empty()); }

std::optional<std::int64_t> ModelCount(const json& dims) {
  if (IsEmptyDims(dims)) return 1;
  std::int64_t count = 1;
  for (const json& element : dims) {
    auto e = ModelExtent(element);
    if (!e) return {};
    count *= *e;
    if (count > std::numeric_limits<std::int32_t>::max()) return {};
  }
  return count;
}

std::optional<std::int64_t> ModelSize(const json& entry, const char* key) {
  auto it = entry.find(key);
  return it == entry.end() ? std::optional<std::int64_t>(1) : ModelExtent(*it);
}

const json& EntriesOf(const json& config, const char* key) {
  static const json none = json::array();
  if (!config.is_object()) return none;
  auto it = config.find(key);
  return it != config.end() && it->is_array() ? *it : none;
}

// Doubles of one input entry other than a time series; empty when the model cannot tell.
std::optional<std::int64_t> ModelInput(const json& entry) {
  if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string()) return {};
  const std::string type = entry["type"];
  if (type == "scalar") return 1;
  if (!entry.contains("dimensions")) return {};
  return ModelCount(entry["dimensions"]);
}

std::optional<std::int64_t> ModelOutput(const json& entry) {
  if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string()) return {};
  const std::string type = entry["type"];
  if (type == "table") return ModelSize(entry, "max_elements");
  if (type == "timeseries") {
    auto points = ModelSize(entry, "max_points");
    std::int64_t per_point = 1;
    if (entry.contains("dimensions") && !IsEmptyDims(entry["dimensions"])) {
      const json& dims = entry["dimensions"];
      if (!dims.is_array()) return {};
      auto rows = ModelExtent(dims[0]);
      auto cols = dims.size() >= 2 ? ModelExtent(dims[1]) : std::optional<std::int64_t>(1);
      if (!rows || !cols) return {};
      per_point = *rows * *cols;
    }
    if (!points) return {};
    return (per_point + 1) * *points + 8;
  }
  if (!entry.contains("dimensions")) return type == "scalar" ? std::optional<std::int64_t>(1) : std::nullopt;
  return ModelCount(entry["dimensions"]);
}

// ---- GoldSim's input array -----------------------------------------------------------------

double InputValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0: return std::numeric_limits<double>::quiet_NaN();
    case 1: return std::numeric_limits<double>::infinity();
    case 2: return -0.0;
    case 3: return in.ConsumeFloatingPoint<double>();
    default: return in.ConsumeIntegralInRange(-100, 100) * 0.5;
  }
}

// One time-series block sized by its own header; appends to values and to the doubles the
// script must see (time basis, data type, time points, values).
void AppendTimeSeries(FuzzedDataProvider& in, std::vector<double>& values, std::vector<double>& seen) {
  // Counts as GoldSim stores them: doubles, truncated toward zero; 0 or less means absent.
  static const double kCounts[] = {0, 1, 2, 3, -1, 2.9, -2.5, 4};
  const double rows = kCounts[in.ConsumeIntegralInRange(0, 7)];
  const double cols = kCounts[in.ConsumeIntegralInRange(0, 7)];
  const int points = in.ConsumeIntegralInRange(0, 12);
  const std::int64_t per_point = std::max<std::int64_t>(static_cast<std::int64_t>(rows), 1) *
                                 std::max<std::int64_t>(static_cast<std::int64_t>(cols), 1);
  const double header[8] = {InputValue(in), InputValue(in), InputValue(in), InputValue(in),
                            rows, cols, InputValue(in), points + (in.ConsumeBool() ? 0.75 : 0.0)};
  values.insert(values.end(), header, header + 8);
  seen.push_back(header[2]);
  seen.push_back(header[3]);
  for (std::int64_t i = 0; i < points + points * per_point; ++i) {
    double v = InputValue(in);
    values.push_back(v);
    seen.push_back(v);
  }
}

bool ReloadAllowed(const json& config) {
  if (!config.is_object()) return true;  // the library fails before any import
  auto it = config.find("script_path");
  if (it == config.end() || !it->is_string()) return true;
  std::string module = it->get<std::string>();
  if (module.size() >= 3) {
    std::size_t py = module.find(".py");
    if (py != std::string::npos) module.resize(py);
  }
  return module == kModule || module == kMissingModule || module.empty();
}

PyObject* Bytes(const std::vector<double>& values) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                   static_cast<Py_ssize_t>(values.size() * sizeof(double)));
}

void Calculate(FuzzedDataProvider& in, const std::string& text, std::int64_t inputs, std::int64_t outputs) {
  const json& config = Config();
  std::vector<double> values;
  std::vector<double> seen;
  if (inputs >= 0) {
    for (std::int64_t i = 0; i < inputs; ++i) values.push_back(InputValue(in));
    seen = values;
  } else {
    for (const json& entry : EntriesOf(config, "inputs")) {
      if (entry.is_object() && entry.contains("type") && entry["type"] == "timeseries") {
        AppendTimeSeries(in, values, seen);
        continue;
      }
      auto count = ModelInput(entry);
      if (!count || static_cast<std::int64_t>(values.size()) + *count > fuzz::kMaxArrayDoubles) return;
      for (std::int64_t i = 0; i < *count; ++i) values.push_back(InputValue(in));
      seen.insert(seen.end(), values.end() - *count, values.end());
    }
  }
  // The script reads its variants from the bytes left over.
  std::vector<std::uint8_t> entropy = in.ConsumeBytes<std::uint8_t>(16);
  fuzz::SetScriptGlobal("config_text", PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  fuzz::SetScriptGlobal("expected", Bytes(seen));
  fuzz::SetScriptGlobal("entropy",
                        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(entropy.data()), static_cast<Py_ssize_t>(entropy.size())));
  fuzz::SetScriptGlobal("fault", PyUnicode_FromString(""));

  fuzz::InputArray input(values);
  fuzz::OutputArray output(static_cast<std::size_t>(outputs));
  fuzz::Call(1, input.data(), output.data());
  output.CheckGuards("Calculate");

  PyObject* fault = fuzz::GetScriptGlobal("fault");
  if (fault && PyUnicode_Check(fault) && PyUnicode_GetLength(fault) > 0) {
    fuzz::Fail(std::string("the script received other inputs than GoldSim passed: ") + PyUnicode_AsUTF8(fault));
  }
  Py_XDECREF(fault);
}

// Method 3, then the counts checked against the model; returns false when they are unusable.
bool Count(std::int64_t& inputs, std::int64_t& outputs) {
  fuzz::OutputArray counts(2);
  const int status = fuzz::Call(3, nullptr, counts.data());
  counts.CheckGuards("ReportArguments");
  if (status != 0) return false;
  const double reported_inputs = counts.data()[0];
  const double reported_outputs = counts.data()[1];
  if (reported_inputs != std::trunc(reported_inputs) || reported_outputs != std::trunc(reported_outputs) ||
      reported_inputs < -1 || reported_outputs < 0) {
    fuzz::Fail("ReportArguments reported " + std::to_string(reported_inputs) + " inputs and " +
               std::to_string(reported_outputs) + " outputs");
  }
  inputs = static_cast<std::int64_t>(reported_inputs);
  outputs = static_cast<std::int64_t>(reported_outputs);

  const json& config = Config();
  if (ConfigIsEmpty(config)) {
    if (inputs != 0 || outputs != 0) fuzz::Fail("an empty configuration has non-zero counts");
    return true;
  }
  std::optional<std::int64_t> expected_inputs = 0, expected_outputs = 0;
  bool dynamic = false;
  for (const json& entry : EntriesOf(config, "inputs")) {
    if (entry.is_object() && entry.contains("type") && entry["type"] == "timeseries") {
      dynamic = true;
      continue;
    }
    auto n = ModelInput(entry);
    expected_inputs = n && expected_inputs ? std::optional<std::int64_t>(*expected_inputs + *n) : std::nullopt;
  }
  if (dynamic) expected_inputs = -1;
  for (const json& entry : EntriesOf(config, "outputs")) {
    auto n = ModelOutput(entry);
    expected_outputs = n && expected_outputs ? std::optional<std::int64_t>(*expected_outputs + *n) : std::nullopt;
  }
  if (expected_inputs && *expected_inputs != inputs) {
    fuzz::Fail("GetNumberOfInputs gave " + std::to_string(inputs) + ", expected " + std::to_string(*expected_inputs));
  }
  if (expected_outputs && *expected_outputs != outputs) {
    fuzz::Fail("GetNumberOfOutputs gave " + std::to_string(outputs) + ", expected " + std::to_string(*expected_outputs));
  }
  return true;
}

// GetElementCount on every "dimensions" value: it must only ever raise the JSON library's errors.
void CountEveryDimensions(const json& config) {
  for (const char* key : {"inputs", "outputs"}) {
    for (const json& entry : EntriesOf(config, key)) {
      if (!entry.is_object() || !entry.contains("dimensions")) continue;
      try {
        std::string fault;
        (void)GetElementCount(entry["dimensions"], fault);
      } catch (const json::exception&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::Setup(argc, argv, kModule, kConfigScript);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text;
  const std::uint8_t* rest = data;
  std::size_t rest_size = size;
  const bool raw = size > 0 && std::strchr("{[ \t\r\n", data[0]) != nullptr;
  if (raw) {
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    std::size_t length = end ? static_cast<std::size_t>(end - data) : size;
    text.assign(reinterpret_cast<const char*>(data), length);
    rest = data + length + (end ? 1 : 0);
    rest_size = size - length - (end ? 1 : 0);
  }
  FuzzedDataProvider in(rest, rest_size);
  if (!raw) {
    text = GenerateConfig(in).dump(-1, ' ', false, json::error_handler_t::replace);
    // Now and then a document cut short, for the parse errors.
    if (in.ConsumeIntegralInRange(0, 31) == 0 && !text.empty()) text.resize(in.ConsumeIntegralInRange<std::size_t>(0, text.size() - 1));
  }
  const std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
  fuzz::SetLogLevel(3 - (flags & 3));

  const bool parsed = fuzz::LoadConfigText(text);
  // The log settings, taken from the document as the first call takes them, never raise.
  const LogSettings log = LogSettingsFrom(parsed ? Config() : json(), GetConfigFilePath());
  if (log.level < 0 || log.level > 3) fuzz::Fail("the log level came out as " + std::to_string(log.level));
  if (!parsed) {
    // A file that does not parse leaves the previous document; the next run starts from the baseline.
    fuzz::LoadConfigText(fuzz::BaselineConfig());
    return 0;
  }
  CountEveryDimensions(Config());

  std::int64_t inputs = 0, outputs = 0;
  if (Count(inputs, outputs)) {
    if (inputs <= fuzz::kMaxArrayDoubles && outputs <= fuzz::kMaxArrayDoubles) Calculate(in, text, inputs, outputs);
  } else {
    // GoldSim would stop here; a Calculate anyway must fail without touching either array.
    fuzz::InputArray nothing({});
    fuzz::OutputArray none(0);
    fuzz::Call(1, nothing.data(), none.data());
    none.CheckGuards("Calculate after failed counts");
  }

  // Now and then the script is loaded again under this configuration.
  if ((flags & 0x1C) == 0x1C && ReloadAllowed(Config())) {
    fuzz::Call(99, nullptr, nullptr);
    if (fuzz::Call(0, nullptr, nullptr) == 0 && Count(inputs, outputs) && inputs <= fuzz::kMaxArrayDoubles &&
        outputs <= fuzz::kMaxArrayDoubles && PythonManager::script_module) {
      Calculate(in, text, inputs, outputs);
    }
    fuzz::RestoreBaseline();
  }
  return 0;
}
