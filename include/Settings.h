// One accessor per key of the configuration document. Each reads its key as the library needs
// it at the moment it reads it (the log settings on the first call, the Python keys when the
// interpreter starts, the entries when the arguments are counted) and fails the same way, so
// that tarn-host check, which reads the document through these too, says what the library would.
// A new key is one accessor here and its name in kKeys.
#pragma once

#include <cstdint>
#include <string>

#include "Config.h"

namespace Settings {

// Every top-level key the library reads; any other key is ignored.
inline constexpr const char* kKeys[] = {"python_path", "script_path", "function_name", "script_name",
                                        "log_level",   "inputs",      "outputs",      "echo_output",
                                        "release_gil_between_calls", "cleanup_thread_timeout_ms",
                                        "non_finite_outputs"};

// "python_path", the interpreter's home. False, with the library's message in `error`, when the
// document is not an object that has the key; a value that is not a string raises the JSON
// library's type error.
bool PythonPath(const json& config, std::string& path, std::string& error);

// "script_path" and "function_name". A missing key reads as null, so it raises the JSON
// library's type error as any value that is not a string does.
std::string ScriptPath(const json& config);
std::string FunctionName(const json& config);

// The module imported for a "script_path": the text before its first ".py".
std::string ModuleName(const std::string& script_path);

// "script_name": the log file is the value followed by "_log.txt"; without the key (or in a
// document that is not an object) it is the default beside the configuration file. A value
// that is not a string raises the JSON library's type error.
std::string LogFilePath(const json& config, const std::string& config_path);

// "log_level": 0..3, 0 when absent or out of range (see LogLevelFromJson). A value that is
// neither a number nor a boolean raises the JSON library's type error.
int LogLevel(const json& config);

// "echo_output": whether what the script writes to sys.stdout and sys.stderr also goes to the
// process's own streams; false when absent. A value that is not a boolean raises the JSON
// library's type error.
bool EchoOutput(const json& config);

// "release_gil_between_calls": whether the interpreter's lock is released whenever a call
// returns, so that the script's threads (a debugger's, say) run between calls. False when absent
// or in a document that is not an object; a value that is not a boolean raises the JSON
// library's type error.
bool ReleaseGilBetweenCalls(const json& config);

// "cleanup_thread_timeout_ms": how long Cleanup waits for the script's non-daemon threads to
// finish, in whole milliseconds from 0 to kMaxCleanupThreadTimeoutMs (a day);
// kDefaultCleanupThreadTimeoutMs when absent (or null) or in a document that is not an object.
// False, with the library's message in `error`, for any other value.
inline constexpr std::int64_t kDefaultCleanupThreadTimeoutMs = 1000;
inline constexpr std::uint64_t kMaxCleanupThreadTimeoutMs = 86400000;
bool CleanupThreadTimeoutMs(const json& config, std::int64_t& ms, std::string& error);

// "non_finite_outputs": whether a NaN or an infinity in an output fails the call ("fail") or is
// passed on to GoldSim with a warning ("warn", the default when absent). False, with the
// library's message in `error`, for any other value.
bool NonFiniteOutputs(const json& config, bool& fail, std::string& error);

// "inputs" and "outputs": the entries, none for a missing key or an empty object. Any other
// value that is not a list raises the JSON library's type error, as indexing it would.
const json::array_t& Inputs(const json& config);
const json::array_t& Outputs(const json& config);

}  // namespace Settings
