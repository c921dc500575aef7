// The configuration file beside the library and the process-wide document read from it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

// The process-wide configuration document: null until LoadConfig succeeds.
json& Config();

// Bumped by every successful LoadConfig, so readers can tell a cached view is stale.
std::uint64_t ConfigGeneration();

// Null, an object without members or an array without elements.
bool ConfigIsEmpty(const json& doc);

// Looks a key up: a missing key, or any key of a null document, reads as null; a document
// that is neither object nor null raises the JSON library's type error, as operator[] does.
const json& ConfigValue(const json& doc, const char* key);

// Raises the JSON library's type error for indexing a value that is not a list by number.
[[noreturn]] void ThrowNotIndexable(const json& value);

std::string GetConfigFilePath();
std::string GetLogFilePath();
int GetLogLevel();
std::string LoadConfig();

// Pure path rules, exposed for tests.
std::string ConfigPathFromLibraryPath(const std::string& library_path);  // last "." -> ".json"
std::string DefaultLogPathFromConfigPath(const std::string& config_path);  // last "." -> "_log.txt"
int LogLevelFromJson(const json& value);  // 0..3; out of range gives 0; wrong kind throws
