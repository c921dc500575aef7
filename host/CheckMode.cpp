// tarn-host check: reads the configuration beside a library the way the library does and
// explains it: the settings, where every argument sits in GoldSim's arrays, what method 3
// reports, and what looks like a mistake. Exits 1 when the library would reject it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "DynamicLibrary.h"
#include "HostError.h"
#include "LibrarySettings.h"
#include "ToolModes.h"

namespace {

const char* kUsage =
    "usage: tarn-host check LIB [LIB ...]\n"
    "  Explains the configuration (LIB's path with the extension .json) as the library reads it.\n"
    "exit: 0 the library accepts it, 1 it rejects it (the reason is printed), 2 usage error\n";

const char* LevelText(int level) {
  switch (level) {
    case 1: return "1 (WARNING: errors and warnings)";
    case 2: return "2 (INFO: errors, warnings and progress)";
    case 3: return "3 (DEBUG: everything)";
    default: return "0 (ERROR: errors only)";
  }
}

std::string ShapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Rows of text printed as left-aligned columns, numbers right-aligned.
class Table {
 public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print() const {
    std::vector<std::size_t> width(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    for (const auto& row : rows_) {
      std::string line = "  ";
      for (std::size_t c = 0; c < row.size(); ++c) {
        const bool right = c == 0 || c + 2 >= row.size();  // index, offset and size
        std::string pad(width[c] - row[c].size(), ' ');
        line += right ? pad + row[c] : row[c] + pad;
        if (c + 1 < row.size()) line += "  ";
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      std::printf("%s\n", line.c_str());
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Where the next block starts: a fixed offset until a block of variable length has passed.
struct Position {
  std::int64_t offset = 0;
  std::string after;  // non-empty once the position depends on an earlier block's length
  std::string Text() const { return after.empty() ? std::to_string(offset) : "after " + after; }
  void Advance(std::int64_t size) { offset += size; }
  void Vary(const std::string& block) { after = block; }
};

void PrintInputs(const LibrarySettings& s) {
  const ArgumentPlan& plan = *s.plan;
  if (plan.has_timeseries_input) {
    std::printf("Inputs: %zu; a time series makes their length vary with every call\n", plan.inputs.size());
  } else {
    std::printf("Inputs: %zu, taking %lld doubles per call\n", plan.inputs.size(),
                static_cast<long long>(plan.input_doubles));
  }
  if (plan.inputs.empty()) return;
  Table table({"#", "name", "type", "reaches Python as", "shape", "offset", "size"});
  Position at;
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const InputSpec& argument = plan.inputs[i];
    std::string name = i < s.input_names.size() ? s.input_names[i] : "";
    std::vector<std::string> row{std::to_string(i), name.empty() ? "-" : name, argument.type};
    switch (argument.kind) {
      case InputKind::Scalar:
        row.insert(row.end(), {"float", "-", at.Text(), "1"});
        at.Advance(1);
        break;
      case InputKind::Array:
        row.insert(row.end(), {"NumPy array (a view)", ShapeText(argument.shape), at.Text(), std::to_string(argument.count)});
        at.Advance(argument.count);
        break;
      case InputKind::TimeSeries:
        row.insert(row.end(), {"time-series dict", "from its header", at.Text(), "8 + T + values"});
        at.Vary("#" + std::to_string(i));
        break;
    }
    table.Add(std::move(row));
  }
  table.Print();
}

void PrintOutputs(const LibrarySettings& s) {
  const ArgumentPlan& plan = *s.plan;
  std::printf("Outputs: %zu, reserving %lld doubles\n", plan.outputs.size(),
              static_cast<long long>(plan.output_doubles));
  if (plan.outputs.empty()) return;
  Table table({"#", "name", "type", "script returns", "shape", "offset", "size"});
  Position at;
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    const OutputSpec& argument = plan.outputs[i];
    const std::vector<std::int64_t>& shape = s.output_shapes[i];
    std::string name = i < s.output_names.size() ? s.output_names[i] : "";
    std::vector<std::string> row{std::to_string(i), name.empty() ? "-" : name, argument.type};
    switch (argument.kind) {
      case OutputKind::Value:
        row.insert(row.end(), {argument.count == 1 && shape.empty() ? "a number" : "a NumPy array",
                               shape.empty() ? "-" : ShapeText(shape), at.Text(), std::to_string(argument.count)});
        at.Advance(argument.count);
        break;
      case OutputKind::TimeSeries: {
        // Reserved: 8 header doubles and, per point, its time and its values.
        const std::int64_t values = shape.empty() ? 1 : shape[0] * (shape.size() >= 2 ? shape[1] : 1);
        const std::int64_t points = (argument.reserved - 8) / (values + 1);
        std::string per_point = shape.empty() ? "scalar series"
                                : shape.size() == 1 ? std::to_string(shape[0]) + " rows"
                                                    : std::to_string(shape[0]) + " x " + std::to_string(shape[1]);
        row.insert(row.end(), {"time-series dict", per_point + ", <= " + std::to_string(points) + (points == 1 ? " point" : " points"), at.Text(),
                               "<= " + std::to_string(argument.reserved)});
        at.Vary("#" + std::to_string(i));
        break;
      }
      case OutputKind::Table:
        row.insert(row.end(), {"lookup-table dict", "-", at.Text(), "<= " + std::to_string(argument.reserved)});
        at.Vary("#" + std::to_string(i));
        break;
    }
    table.Add(std::move(row));
  }
  table.Print();
  bool variable = false;
  for (const OutputSpec& argument : plan.outputs) variable = variable || argument.kind != OutputKind::Value;
  if (variable) {
    std::printf("  (a time series or table takes only the doubles it writes; the outputs after it move up)\n");
  }
}

int Check(const std::string& library) {
  std::string absolute, error;
  bool exists = DynamicLibrary::AbsolutePath(library, absolute, error);
  if (!exists) absolute = std::filesystem::absolute(library).lexically_normal().string();
  const LibrarySettings s = ReadLibrarySettings(absolute);

  std::printf("Library   %s%s\n", s.library_path.c_str(), exists ? "" : " (not there yet)");
  std::printf("Config    %s\n", s.config_path.c_str());
  const bool relative = std::filesystem::path(s.log_path).is_relative();
  std::printf("Log       %s%s, level %s\n", s.log_path.c_str(), relative ? " (in GoldSim's current folder)" : "",
              LevelText(s.log_level));
  if (!s.python_path.empty()) {
    std::string versions;
    for (const std::string& v : s.python_versions) versions += (versions.empty() ? "" : ", ") + v;
    std::printf("Python    %s (the interpreter's home%s)\n", s.python_path.c_str(),
                versions.empty() ? "" : ("; standard library of Python " + versions).c_str());
  }
  if (s.script_known) {
    std::printf("Script    %s, imported as module %s\n", s.script_path.c_str(), s.module_name.c_str());
    std::printf("Function  %s\n", s.function_name.c_str());
  }
  if (s.plan) {
    std::printf("\n");
    PrintInputs(s);
    PrintOutputs(s);
    const std::int32_t inputs = s.ReportedInputs();
    std::printf("\nMethod 3 (ReportArguments) reports %d %s and %d output doubles.\n", inputs,
                inputs < 0 ? "for the inputs (a time series: GoldSim passes each series at its own length)"
                           : "input doubles",
                s.ReportedOutputs());
  }
  if (!s.warnings.empty()) {
    std::printf("\nWarnings:\n");
    for (const std::string& warning : s.warnings) std::printf("  - %s\n", warning.c_str());
  }
  std::printf("\n");
  if (!s.accepted()) {
    std::printf("Rejected: %s\n", s.rejection.c_str());
    if (!s.rejection_detail.empty()) std::printf("(%s)\n", s.rejection_detail.c_str());
    for (const std::string& fault : s.further_faults) {
      std::printf("Once that is fixed, the library would stop at: %s\n", fault.c_str());
    }
    if (s.log_unusable) {
      std::printf("(The library fails every call with this before it opens its log, so no log shows it.)\n");
    }
    return kExitRejected;
  }
  std::printf("OK: the library accepts this configuration.\n");
  return kExitOk;
}

}  // namespace

int RunCheckMode(const std::vector<std::string>& args) {
  std::vector<std::string> libraries;
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "tarn-host check: unknown option %s\n%s", arg.c_str(), kUsage);
      return kExitUsage;
    }
    libraries.push_back(arg);
  }
  if (libraries.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  int result = kExitOk;
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    if (i) std::printf("\n");
    if (Check(libraries[i]) != kExitOk) result = kExitRejected;
  }
  std::fflush(stdout);
  return result;
}
