// tarn-host init FOLDER: a model folder that runs at once. The configuration names this
// machine's Python, the script's function takes the inputs in their order and returns one value
// of the right shape per output, and the inputs file has a header of the inputs' columns and one
// row of zeros.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Hints.h"
#include "ChildProcess.h"
#include "HostError.h"
#include "JsonDouble.h"
#include "LibraryPlatform.h"
#include "LibrarySettings.h"
#include "PythonHome.h"
#include "ScriptProbe.h"
#include "ToolModes.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: tarn-host init [--input NAME[:KIND]]... [--output NAME[:KIND]]... [--function NAME]\n"
    "                      [--python PATH] FOLDER\n"
    "Writes FOLDER/Tarn.json, FOLDER/model.py and FOLDER/inputs.csv, which tarn-host run runs as\n"
    "they are once the library is copied in beside them; overwrites none of them.\n"
    "  KIND: scalar (the default), vector:N or matrix:R:C; for example\n"
    "  tarn-host init --input inflow --input levels:vector:4 --output storage model\n"
    "  --function NAME   the script's function (default calculate)\n"
    "  --python PATH     \"python_path\" (default: the first Python on PATH of the library's\n"
    "                    version that imports NumPy; a virtual environment's program as it is)\n";

// One --input or --output. The dimensions are empty for a scalar, {N} for a vector and {R, C} for
// a matrix; ZerosOf and ElementNames tell a scalar by the empty list.
struct Entry {
  std::string name;
  std::string type = "scalar";
  std::vector<std::int64_t> dimensions;
};

// strtoll stops at the first character it cannot use, so "4x" leaves end at the x and is refused.
// A number too large for it comes back as the largest long long, which the range check catches.
std::int64_t Extent(const std::string& text, const std::string& option) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 1 || value > 1000000) {
    throw HostError(option + ": '" + text + "' is not a count from 1 to 1000000");
  }
  return value;
}

// "levels:vector:4" and the like.
Entry ParseEntry(const std::string& text, const std::string& option) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty parts are kept: "levels:vector:4" gives three parts, and "levels:" gives two, the second
  // an empty kind that is refused below.
  for (std::size_t at; (at = text.find(':', start)) != std::string::npos; start = at + 1) parts.push_back(text.substr(start, at - start));
  parts.push_back(text.substr(start));
  Entry entry;
  entry.name = parts[0];
  // The name goes unquoted into the Python script and the CSV header, so only ASCII letters,
  // digits and underscores pass. The empty test comes first because entry.name[0] is read next.
  const bool identifier = !entry.name.empty() && !std::isdigit(static_cast<unsigned char>(entry.name[0])) &&
                          entry.name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                              std::string::npos;
  if (!identifier) throw HostError(option + " " + text + ": the name must be a Python identifier");
  const std::string kind = parts.size() > 1 ? parts[1] : "scalar";
  // The number of parts counts as well as the kind: "x:scalar:3" matches no branch and ends at the
  // last throw.
  if (kind == "scalar" && parts.size() <= 2) return entry;
  if (kind == "vector" && parts.size() == 3) {
    entry.type = "vector";
    entry.dimensions = {Extent(parts[2], option + " " + text)};
    return entry;
  }
  if (kind == "matrix" && parts.size() == 4) {
    entry.type = "matrix";
    entry.dimensions = {Extent(parts[2], option + " " + text), Extent(parts[3], option + " " + text)};
    return entry;
  }
  throw HostError(option + " " + text + ": the kind must be scalar, vector:N or matrix:R:C");
}

// What a name's Python says about itself, one item a line, when it runs and imports NumPy.
constexpr const char* kAsk =
    "import sys, numpy\n"
    "print('%d.%d' % sys.version_info[:2])\n"
    "print(sys.prefix != sys.base_prefix)\n"
    "print(sys.executable)\n"
    "print(sys.base_prefix)\n";

// "python_path" for this machine: the first program on PATH of the library's Python version
// that imports NumPy and whose home the library accepts; empty when there is none.
std::string ThisMachinesPython() {
  const std::string version = LibraryPythonVersion();
  // Cuts the version at its second dot, so "3.11.4" becomes "3.11", the form kAsk prints. A
  // version with one dot is kept whole, since find then returns npos.
  const std::string wanted = version.substr(0, version.find('.', version.find('.') + 1));
#if defined(_WIN32)
  const char separator = ';';
  const std::vector<std::string> names = {"python.exe", "python3.exe"};
#else
  const char separator = ':';
  const std::vector<std::string> names = {"python" + wanted, "python3", "python"};
#endif
  const char* path = std::getenv("PATH");
  std::vector<std::string> folders;
  std::string text = path ? path : "";
  // Splits PATH, the last pass adding what follows the final separator. An unset PATH gives one
  // empty folder, which the search skips.
  for (std::size_t start = 0, at;; start = at + 1) {
    at = text.find(separator, start);
    folders.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
  }
  std::error_code error;
  // Names are the outer loop, so a python3.11 in a late folder is tried before a plain python3 in
  // an early one.
  for (const std::string& name : names) {
    for (const std::string& folder : folders) {
      if (folder.empty()) continue;
      const fs::path program = LibraryPlatform::PathOf(folder) / name;
      // The error_code overload makes an unreadable folder count as having no such program instead
      // of throwing.
      if (!fs::is_regular_file(program, error)) continue;
      const ChildResult child = RunChild({LibraryPlatform::TextOf(program), "-c", kAsk}, {}, 30);
      std::vector<std::string> lines;
      std::string line;
      // Carriage returns are dropped because Python on Windows ends its lines with "\r\n". Text
      // after the last newline is not kept; print ends each of the four answers with one.
      for (char c : child.out) {
        if (c == '\r') continue;
        if (c == '\n') {
          lines.push_back(line);
          line.clear();
        } else {
          line += c;
        }
      }
      // A missing NumPy fails the script's import and gives a nonzero exit code; a program that
      // did not start or ended by a signal has -1.
      if (child.exit_code != 0 || lines.size() < 4 || lines[0] != wanted) continue;
      // In a virtual environment sys.prefix differs from sys.base_prefix, and the program itself
      // is named so that the environment is kept; otherwise the installation's folder is named.
      const std::string python_path = lines[1] == "True" ? lines[2] : lines[3];
      if (PythonHome::Resolve(python_path).usable()) return python_path;
    }
  }
  return {};
}

// Serves both as the parameter list and as the returned tuple's items; no entries give an empty
// text.
std::string PythonList(const std::vector<Entry>& entries) {
  std::string text;
  for (const Entry& e : entries) text += (text.empty() ? "" : ", ") + e.name;
  return text;
}

// A vector of 4 gives np.zeros((4,)) and a 2 by 3 matrix gives np.zeros((2, 3)).
std::string ZerosOf(const Entry& e) {
  if (e.dimensions.empty()) return "0.0";
  std::string shape = std::to_string(e.dimensions[0]);
  for (std::size_t d = 1; d < e.dimensions.size(); ++d) shape += ", " + std::to_string(e.dimensions[d]);
  return "np.zeros((" + shape + (e.dimensions.size() == 1 ? ",))" : "))");
}

std::string Script(const std::string& function, const std::vector<Entry>& inputs, const std::vector<Entry>& outputs) {
  std::string text =
      "import numpy as np\n\n\n"
      "def " + function + "(" + PythonList(inputs) + "):\n"
      "    \"\"\"Called on every time step with the inputs in the order of \"inputs\" (floats for\n"
      "    scalars, NumPy arrays for the rest); returns one item per output, in the order of\n"
      "    \"outputs\".\"\"\"\n";
  for (const Entry& o : outputs) text += "    " + o.name + " = " + ZerosOf(o) + "\n";
  // A single output needs the trailing comma: "(storage,)" is a tuple of one item, while
  // "(storage)" would return the bare value.
  return text + "    return (" + PythonList(outputs) + (outputs.size() == 1 ? ",)\n" : ")\n");
}

// Each inner list becomes a JSON object because its elements are all pairs starting with a string.
// A scalar is written with "dimensions": [].
Json Entries(const std::vector<Entry>& entries) {
  Json list = Json::array();
  for (const Entry& e : entries) list.push_back({{"name", e.name}, {"type", e.type}, {"dimensions", e.dimensions}});
  return list;
}

// Header and row grow together, one ",0" per column. An input m of matrix:2:3 has a count of 6 and
// gives m[0][0], m[0][1], m[0][2], m[1][0] and so on, the last index running fastest.
std::string InputsCsv(const std::vector<Entry>& inputs) {
  std::string header = "step", row = "1";
  for (const Entry& e : inputs) {
    std::int64_t count = 1;
    for (std::int64_t d : e.dimensions) count *= d;
    for (const std::string& column : ElementNames(e.name, e.dimensions, count)) {
      header += "," + column;
      row += ",0";
    }
  }
  return header + "\n" + row + "\n";
}

// Checks the whole command line and the target files before it creates anything, then writes the
// three files and prints the next step.
int Init(const std::vector<std::string>& args) {
  std::vector<Entry> inputs, outputs;
  std::string function = "calculate", python, folder;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool takes_value = a == "--input" || a == "--output" || a == "--function" || a == "--python";
    if (takes_value && i + 1 >= args.size()) throw HostError(a + " needs a value");
    if (a == "--input") {
      inputs.push_back(ParseEntry(args[++i], a));
    } else if (a == "--output") {
      outputs.push_back(ParseEntry(args[++i], a));
    } else if (a == "--function") {
      // Reuses the identifier check of ParseEntry and keeps only the name.
      function = ParseEntry(args[++i], a).name;
    } else if (a == "--python") {
      python = args[++i];
    } else if (a.rfind("-", 0) == 0) {
      throw HostError("unknown option " + a + Hints::OptionHint(a, {"--input", "--output", "--function", "--python"}));
    } else if (folder.empty()) {
      folder = a;
    } else {
      throw HostError("one FOLDER only, not '" + folder + "' and '" + a + "'");
    }
  }
  if (folder.empty()) throw HostError("no FOLDER given");
  if (outputs.empty()) throw HostError("no --output given: the function returns one value per output at least");
  const fs::path where = LibraryPlatform::PathOf(folder);
  const std::vector<std::pair<std::string, std::string>> files = {{"Tarn.json", ""}, {"model.py", ""}, {"inputs.csv", ""}};
  std::error_code error;
  for (const auto& [name, unused] : files) {
    // exists follows links and is false for a dangling one, yet opening that link for writing
    // would create its target, so links are tested separately.
    if (fs::exists(where / name, error) || fs::is_symlink(where / name, error)) {
      throw HostError(LibraryPlatform::TextOf(where / name) + " exists; init writes a new folder and overwrites nothing");
    }
  }
  bool found = true;
  // Only a missing --python starts the search; a path given by the user goes into the
  // configuration unchecked.
  if (python.empty()) {
    python = ThisMachinesPython();
    found = !python.empty();
  }
  Json config;
  config["python_path"] = python;
  config["script_path"] = "model.py";
  config["function_name"] = function;
  config["log_level"] = 2;
  config["inputs"] = Entries(inputs);
  config["outputs"] = Entries(outputs);
  fs::create_directories(where, error);
  // An existing folder is no error: create_directories returns false for it but leaves error
  // clear, so error is tested and not the result.
  if (error) throw HostError(folder + ": cannot create the folder: " + error.message());
  // In the order of files, since the loop pairs them by index. All texts are built before the
  // first file is opened, so an exception from dump, as for text that is not UTF-8, leaves no file
  // half written.
  const std::string contents[] = {config.dump(2) + "\n", Script(function, inputs, outputs), InputsCsv(inputs)};
  for (std::size_t f = 0; f < files.size(); ++f) {
    std::ofstream out(where / files[f].first, std::ios::binary);
    out << contents[f];
    // The flush pushes buffered text out, so a full disk shows here; a file that could not be
    // opened also fails this test.
    if (!out.flush()) throw HostError(LibraryPlatform::TextOf(where / files[f].first) + ": cannot write");
    std::printf("Wrote %s\n", LibraryPlatform::TextOf(where / files[f].first).c_str());
  }
  // Finding no Python does not fail the run: the files are written with an empty "python_path",
  // the user is told to fill it in, and the exit code stays kExitOk.
  if (!found) {
    std::fprintf(stderr,
                 "tarn-host init: no Python %s with NumPy found on PATH: set \"python_path\" in %s (or give --python)\n",
                 LibraryPythonVersion(), LibraryPlatform::TextOf(where / "Tarn.json").c_str());
  } else {
    std::printf("\"python_path\": %s\n", python.c_str());
  }
#if defined(_WIN32)
  constexpr const char* kLibrary = "Tarn.dll";
#else
  constexpr const char* kLibrary = "Tarn.so";
#endif
  std::printf("Next: copy the library into %s as %s, and there run: tarn-host run %s --inputs inputs.csv\n", folder.c_str(),
              kLibrary, kLibrary);
  return kExitOk;
}

}  // namespace

int RunInitMode(const std::vector<std::string>& args) {
  // Help is looked for before any parsing, so it works in any position and beside otherwise wrong
  // arguments.
  for (const auto& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
  }
  try {
    return Init(args);
  } catch (const HostError& e) {
    std::fprintf(stderr, "tarn-host init: %s\n", e.what());
    if (args.empty()) std::fputs(kUsage, stderr);
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarn-host init: %s\n", e.what());
    return kExitUsage;
  }
}
