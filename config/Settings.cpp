#include "Settings.h"

namespace Settings {

namespace {

const json::array_t& Entries(const json& config, const char* key) {
  static const json::array_t none;
  const json& list = ConfigValue(config, key);
  if (list.is_array()) return list.get_ref<const json::array_t&>();
  if (list.is_null() || (list.is_object() && list.empty())) return none;
  ThrowNotIndexable(list);
}

}  // namespace

bool PythonPath(const json& config, std::string& path, std::string& error) {
  if (!config.is_object() || !config.contains("python_path")) {
    error = "Error: 'python_path' key is missing from the config file.";
    return false;
  }
  path = config["python_path"].get<std::string>();
  return true;
}

bool ReleaseGilBetweenCalls(const json& config) {
  if (!config.is_object()) return false;  // the missing "python_path" is reported instead
  auto it = config.find("release_gil_between_calls");
  return it != config.end() && it->get<bool>();
}

std::int64_t CleanupThreadTimeoutMs(const json& config) {
  if (!config.is_object()) return kDefaultCleanupThreadTimeoutMs;
  auto it = config.find("cleanup_thread_timeout_ms");
  if (it == config.end()) return kDefaultCleanupThreadTimeoutMs;
  if (!it->is_number()) it->get<double>();  // the JSON library's type error
  // A day at most: longer waits are a mistake, and the milliseconds stay exact in a double.
  const double ms = it->get<double>();
  return ms > 0 ? static_cast<std::int64_t>(ms < 86400000.0 ? ms : 86400000.0) : 0;
}

std::string ScriptPath(const json& config) { return ConfigValue(config, "script_path").get<std::string>(); }

std::string FunctionName(const json& config) { return ConfigValue(config, "function_name").get<std::string>(); }

std::string ModuleName(const std::string& script_path) {
  return script_path.substr(0, script_path.find(".py"));
}

std::string LogFilePath(const json& config, const std::string& config_path) {
  if (config.is_object()) {
    auto it = config.find("script_name");
    if (it != config.end()) return it->get<std::string>() + "_log.txt";
  }
  return DefaultLogPathFromConfigPath(config_path);
}

int LogLevel(const json& config) {
  if (config.is_object()) {
    auto it = config.find("log_level");
    if (it != config.end()) return LogLevelFromJson(*it);
  }
  return 0;
}

bool EchoOutput(const json& config) {
  const json& value = ConfigValue(config, "echo_output");
  return !value.is_null() && value.get<bool>();
}

bool NonFiniteOutputs(const json& config, bool& fail, std::string& error) {
  fail = false;
  const json& value = ConfigValue(config, "non_finite_outputs");
  if (value.is_null()) return true;
  if (value.is_string() && (value == "warn" || value == "fail")) {
    fail = value == "fail";
    return true;
  }
  error = "Error: \"non_finite_outputs\" must be \"warn\" or \"fail\", not " + ConfigExcerpt(value) + ".";
  return false;
}

const json::array_t& Inputs(const json& config) { return Entries(config, "inputs"); }

const json::array_t& Outputs(const json& config) { return Entries(config, "outputs"); }

}  // namespace Settings
