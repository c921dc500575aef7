// The configuration file beside the library and the process-wide document read from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// The process-wide configuration document: null until LoadConfig succeeds.
json& Config();

namespace config_detail {
extern std::uint64_t g_generation;
}

// Bumped by every successful LoadConfig, so readers can tell a cached view is stale.
inline std::uint64_t ConfigGeneration() { return config_detail::g_generation; }

// Null, an object without members or an array without elements.
bool ConfigIsEmpty(const json& doc);

// Looks a key up: a missing key, or any key of a null document, reads as null; a document
// that is neither object nor null raises the JSON library's type error, as operator[] does.
const json& ConfigValue(const json& doc, const char* key);

// Raises the JSON library's type error for indexing a value that is not a list by number.
[[noreturn]] void ThrowNotIndexable(const json& value);

// The largest configuration file the library reads, and its name in messages.
inline constexpr std::uint64_t kConfigFileLimit = 64ull * 1024 * 1024;
inline constexpr const char* kConfigFileLimitText = "64 MiB";

std::string GetConfigFilePath();

// The log's path and level, taken from a document as the first call takes them. A setting of
// the wrong JSON kind is replaced by its default, and `fault` says so; it stays empty otherwise.
struct LogSettings {
  std::string path;
  int level = 0;
  std::string fault;
};
LogSettings LogSettingsFrom(const json& document, const std::string& config_path);

// A line to write once the log is open.
struct LogNote {
  bool error;  // ERROR, else DEBUG
  std::string text;
};

// What the first call reads: the file, read and parsed once, and the log settings taken from
// its document. The document waits for LoadConfig, which takes it over instead of reading the
// file again. A file that cannot be read or parsed gives the default log path and level 0.
// Never throws; `notes` say what went wrong, for the log.
struct FirstReading {
  LogSettings log;
  std::vector<LogNote> notes;
};
FirstReading ReadConfigOnFirstCall();
void WriteNotes(const std::vector<LogNote>& notes);

// Why the first call had to replace a log setting by its default, or empty. A configuration
// with such a fault is refused at every start of the Python manager.
const std::string& LogSettingsFault();

// Loads the first call's document into Config, or reads the file again when there is none.
// Empty on success; otherwise the error text, with Config unchanged.
std::string LoadConfig();

// True when the file that Config came from has been written since it was read. A file that
// is gone is not a new configuration.
bool ConfigFileChanged();

// Back to the state of a freshly loaded library, for a tool that reads the configurations of
// several libraries in turn; the library itself never forgets its document.
void ResetConfig();

// At most a line of a value's JSON text, for messages; never walks deeper than it writes.
std::string ConfigExcerpt(const json& value);

// Pure path rules, exposed for tests.
std::string ConfigPathFromLibraryPath(const std::string& library_path);  // last "." -> ".json"
std::string DefaultLogPathFromConfigPath(const std::string& config_path);  // last "." -> "_log.txt"
int LogLevelFromJson(const json& value);  // 0..3; out of range gives 0; wrong kind throws
