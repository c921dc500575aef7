// "Did you mean" for a misspelt name, and the configuration's legal but doubtful settings, in one
// place for the library's log and for tarn-host check, which show the same hints.
#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "Config.h"
#include "Settings.h"

namespace Hints {

// Lower case without '_', '-' and ' ': "TimeSeries", "time_series" and "Time Series" all read
// "timeseries".
inline std::string Folded(const std::string& word) {
  std::string folded;
  for (char c : word) {
    if (c == '_' || c == '-' || c == ' ') continue;
    folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return folded;
}

// Edits (insert, delete, replace, swap of neighbours) from a to b.
inline std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> before(b.size() + 1), row(b.size() + 1), last(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    last = before;
    before = row;
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({before[j] + 1, row[j - 1] + 1, before[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], last[j - 2] + 1);
    }
  }
  return row[b.size()];
}

// The name of `names` that `word` most likely misspells, or empty: the same once folded, or a
// few edits away (one for a short name, about a third of its letters for a longer one).
inline std::string Closest(const std::string& word, const std::vector<std::string>& names) {
  const std::string folded = Folded(word);
  std::string best;
  std::size_t best_distance = 0;
  for (const std::string& name : names) {
    if (name == word) return {};
    const std::size_t distance = Folded(name) == folded ? 0 : Distance(word, name);
    const std::size_t limit = std::max<std::size_t>(1, std::min(word.size(), name.size()) / 3);
    if (distance <= limit && (best.empty() || distance < best_distance)) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

// " Did you mean 'name'?", or empty when no name is close.
inline std::string DidYouMean(const std::string& word, const std::vector<std::string>& names) {
  const std::string close = Closest(word, names);
  return close.empty() ? std::string() : " Did you mean '" + close + "'?";
}

// " (did you mean '--name'?)" after an unknown command-line option, or empty.
inline std::string OptionHint(const std::string& word, const std::vector<std::string>& names) {
  const std::string close = Closest(word, names);
  return close.empty() ? std::string() : " (did you mean '" + close + "'?)";
}

// The "type" words the library tells apart; any other is a scalar or array value.
inline const std::vector<std::string>& TypeWords() {
  static const std::vector<std::string> words{"scalar", "timeseries", "table"};
  return words;
}

// The keys an input or output entry may have.
inline const std::vector<std::string>& EntryKeys() {
  static const std::vector<std::string> keys{"type", "dimensions", "max_points", "max_elements", "name"};
  return keys;
}

inline const std::vector<std::string>& TopLevelKeys() {
  static const std::vector<std::string> keys(std::begin(Settings::kKeys), std::end(Settings::kKeys));
  return keys;
}

// The entry's keys that misspell one the library reads: " (it has \"dimension\": did you mean
// 'dimensions'?)", for the message of a key that is missing.
inline std::string MisspeltKey(const json& entry, const std::string& wanted) {
  if (!entry.is_object()) return {};
  for (const auto& [key, value] : entry.items()) {
    if (Closest(key, {wanted}) == wanted) return " (it has \"" + key + "\": did you mean '" + wanted + "'?)";
  }
  return {};
}

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// What is legal in one entry but probably not what the author meant.
inline void EntryWarnings(const json& entry, bool input, std::size_t index, std::vector<std::string>& warnings) {
  const std::string label = std::string(input ? "Input #" : "Output #") + std::to_string(index);
  if (!entry.is_object()) return;  // a fault the library reports itself
  for (const auto& [key, value] : entry.items()) {
    if (std::find(EntryKeys().begin(), EntryKeys().end(), key) == EntryKeys().end()) {
      warnings.push_back(label + " has the key " + Quoted(key) + ", which the library does not read." +
                         DidYouMean(key, EntryKeys()));
    }
  }
  auto type_it = entry.find("type");
  if (type_it == entry.end() || !type_it->is_string()) return;
  const std::string type = type_it->get<std::string>();
  const std::string close = Closest(type, TypeWords());
  if (!close.empty()) {
    const char* treated = input ? "passes it as an array shaped by \"dimensions\""
                                : "writes it as a scalar or array value";
    warnings.push_back(label + " has \"type\" " + Quoted(type) + ", which is not " + Quoted(close) +
                       ": types are exact and case-sensitive, so the library " + treated + "." +
                       " Did you mean '" + close + "'?");
  }
  if (input) {
    if (type == "table") {
      warnings.push_back(label + " has \"type\" \"table\": lookup tables are outputs only, so the library "
                                 "passes this input as an array shaped by \"dimensions\".");
    }
    for (const char* key : {"max_points", "max_elements"}) {
      if (entry.contains(key)) warnings.push_back(label + " has " + Quoted(key) + ", which inputs do not use.");
    }
    return;
  }
  if (type == "timeseries" && !entry.contains("max_points")) {
    warnings.push_back(label + " ('timeseries') has no \"max_points\": room is reserved for 1 time point only, "
                               "so a longer series fails.");
  }
  if (type == "table" && !entry.contains("max_elements")) {
    warnings.push_back(label + " ('table') has no \"max_elements\": 1 double is reserved for it, so every "
                               "table fails.");
  }
  if (type != "timeseries" && entry.contains("max_points")) {
    warnings.push_back(label + " has \"max_points\", which only a 'timeseries' output uses.");
  }
  if (type != "table" && entry.contains("max_elements")) {
    warnings.push_back(label + " has \"max_elements\", which only a 'table' output uses.");
  }
}

// The document's unknown keys and doubtful entries, as the library's log and check say them.
// A document odd enough to make the JSON library throw is one the library rejects anyway.
inline std::vector<std::string> ConfigWarnings(const json& config) {
  std::vector<std::string> warnings;
  if (!config.is_object()) return warnings;
  try {
    for (const auto& [key, value] : config.items()) {
      if (std::find(TopLevelKeys().begin(), TopLevelKeys().end(), key) == TopLevelKeys().end()) {
        warnings.push_back("The key " + Quoted(key) + " is not one the library reads; it is ignored." +
                           DidYouMean(key, TopLevelKeys()));
      }
    }
    const json::array_t& inputs = Settings::Inputs(config);
    const json::array_t& outputs = Settings::Outputs(config);
    for (std::size_t i = 0; i < inputs.size(); ++i) EntryWarnings(inputs[i], true, i, warnings);
    for (std::size_t i = 0; i < outputs.size(); ++i) EntryWarnings(outputs[i], false, i, warnings);
  } catch (const std::exception&) {
  }
  return warnings;
}

// The script's import, as the library's log and check explain its failures.

// A script that lies beside the library while Python looks for it in the current folder.
inline std::string ScriptBesideLibrary(const std::string& beside, const std::string& current_folder) {
  return "the script is beside the library (" + beside + "), but the library imports it from the current folder (" +
         current_folder + "): run GoldSim, and check, in the model's folder";
}

// No such script where Python looks.
inline std::string ScriptNowhere(const std::string& script, const std::string& module, const std::string& current_folder) {
  return "there is no " + script + " in the current folder (" + current_folder + ") nor a module '" + module +
         "' on Python's path";
}

// A syntax error, where it is.
inline std::string SyntaxErrorAt(const std::string& file, long line) {
  return "a syntax error in " + file + (line > 0 ? ", line " + std::to_string(line) : "");
}

// The message of a failed import: `why` in the modeller's words (or empty), then the exception's
// own line.
inline std::string ScriptLoadFailure(const std::string& script, const std::string& why, const std::string& exception) {
  return "Error: Failed to load Python script '" + script + "'" +
         (why.empty() ? ". Check for syntax errors or missing dependencies in the script." : ": " + why + ".") +
         (exception.empty() ? "" : " " + exception);
}

// The message of a function the module does not have; `hint` follows it.
inline std::string FunctionMissing(const std::string& function, const std::string& script, const std::string& hint) {
  return "Error: Cannot find function '" + function + "' in script '" + script + "'." + hint;
}

// The distribution that provides an import name, where the two differ for common packages.
inline std::string PackageOf(const std::string& module) {
  static const std::pair<const char*, const char*> kDiffering[] = {
      {"sklearn", "scikit-learn"}, {"cv2", "opencv-python"}, {"yaml", "PyYAML"}, {"PIL", "Pillow"},
      {"skimage", "scikit-image"}, {"bs4", "beautifulsoup4"}, {"dateutil", "python-dateutil"}};
  const std::string top = module.substr(0, module.find('.'));
  for (const auto& [name, package] : kDiffering) {
    if (top == name) return package;
  }
  return top;
}

// A package the script imports that the configured Python lacks, and `install`, the command
// that installs a package there (PythonHome::InstallCommand, with PACKAGE in its place).
inline std::string MissingPackage(const std::string& module, const std::string& python_path,
                                  const std::function<std::string(const std::string&)>& install) {
  return "the script imports '" + module + "', which the Python at '" + python_path +
         "' does not have; install it with: " + install(PackageOf(module));
}

// The module Python imported by the script's name is another file: a standard or installed
// module of that name comes first on Python's path.
inline std::string ShadowedScript(const std::string& module, const std::string& imported, const std::string& script) {
  return "Python imported the module '" + module + "' from " + imported + ", not the script " + script +
         ": a module of that name comes first on Python's path; rename the script (and \"script_path\")";
}

}  // namespace Hints
