// tarn-host check: reads the configuration beside a library the way the library does and
// explains it: the settings, where every argument sits in GoldSim's arrays, what method 3
// reports, and what looks like a mistake. Then it imports the script in a child process of
// the configured Python, as the library will. Exits 1 when the library would reject it.
#include <algorithm>
#include <cctype>
#include <map>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Hints.h"
#include "DynamicLibrary.h"
#include "HostError.h"
#include "JsonDouble.h"
#include "LibrarySettings.h"
#include "ScriptProbe.h"
#include "ToolModes.h"
#include "LibraryPlatform.h"

namespace {

// RunCheckMode prints this on standard output for -h and on standard error after a usage mistake.
// A new option has to be added in three places: here, in RunCheckMode's chain of comparisons, and
// in the list that it hands to Hints::OptionHint.
const char* kUsage =
    "usage: tarn-host check [--strict] [--json] [--no-import] LIB [LIB ...]\n"
    "  Explains the configuration (LIB's path with the extension .json) as the library reads it,\n"
    "  then imports the script with the configured Python, from the current folder, as the\n"
    "  library will (its function is not called), and names the files its import changed.\n"
    "  --strict     warnings fail the check too\n"
    "  --json       print the report as JSON (one object per library, in a list when there are several)\n"
    "  --no-import  do not import the script (its top-level code does not run)\n"
    "exit: 0 the library accepts it, 1 it rejects it (the reason is printed) or, with --strict,\n"
    "      there are warnings, 2 usage error\n";

// The defaults give the fuller but more lenient check: the script is imported, and warnings alone
// do not fail it. One set of options holds for all the libraries of a run.
struct Options {
  bool strict = false;
  bool json = false;
  bool no_import = false;
};

// The files of the folders the script's import may write to (the current folder and the
// library's), each with its size and time of last change, to tell what the import changed.
using FileStates = std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>>;

// ImportChanges compares two of these maps, one taken before the import and one after, so both
// must come from the same folders in the same way.
FileStates Snapshot(const std::vector<std::filesystem::path>& folders) {
  namespace fs = std::filesystem;
  // The limit counts the files of all folders together, since they share one map.
  constexpr std::size_t kMostFiles = 5000;  // a folder holding more is not watched whole
  FileStates states;
  for (const fs::path& folder : folders) {
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
    // An error ends the walk of this folder and keeps what was found so far. A folder that cannot
    // be opened sets it at once, so the loop body does not run for it. The increment takes the
    // error code so that a failure is not thrown.
    for (; !error && it != end && states.size() < kMostFiles; it.increment(error)) {
      // Python writes its byte code to __pycache__ on import, which would otherwise show up as a
      // change. Files directly in the folder have depth 0, so a/b/c.txt (depth 2) is recorded and
      // a/b/c/d.txt (depth 3) is not.
      if (it->path().filename() == "__pycache__" || it.depth() > 2) {
        // This must come before the continue: the loop's increment would otherwise step down into
        // the folder being skipped.
        it.disable_recursion_pending();
        continue;
      }
      std::error_code ignored;
      if (!it->is_regular_file(ignored)) continue;
      // The key is the absolute, normalized path, so a file reached through both folders, as when
      // one lies inside the other, takes one entry and is reported once.
      states[fs::absolute(it->path(), ignored).lexically_normal().string()] = {it->file_size(ignored),
                                                                               it->last_write_time(ignored)};
    }
  }
  return states;
}

// "the script's import rewrote results.csv", one line per file created, rewritten or removed,
// named relative to the current folder where it lies in it.
std::vector<std::string> ImportChanges(const FileStates& before, const FileStates& after) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path current = fs::current_path(error);
  // With the current folder /work, /work/out/a.csv becomes out/a.csv, while /lib/x.log would
  // become ../lib/x.log and is therefore left whole. The relative path is empty when the two have
  // no common root, as with two Windows drives; the full path serves there too.
  auto name = [&](const std::string& path) {
    const fs::path relative = fs::path(path).lexically_relative(current);
    return relative.empty() || relative.begin()->string() == ".." ? path : relative.string();
  };
  std::vector<std::string> changes;
  // This pass finds created and rewritten files, in the map's path order. A file that is gone has
  // no entry in `after`, so removed files need the second pass below.
  for (const auto& [path, state] : after) {
    auto it = before.find(path);
    if (it == before.end()) {
      // Size and time are compared as a pair, so a difference in either one counts, and a file
      // rewritten with the same length is still noticed by its time. The contents are not read.
      changes.push_back("the script's import created " + name(path));
    } else if (it->second != state) {
      changes.push_back("the script's import rewrote " + name(path));
    }
  }
  for (const auto& [path, state] : before) {
    if (!after.count(path)) changes.push_back("the script's import removed " + name(path));
  }
  return changes;
}

// Level 0 and any number outside 1 to 3 share the default text.
const char* LevelText(int level) {
  switch (level) {
    case 1: return "1 (WARNING: errors and warnings)";
    case 2: return "2 (INFO: errors, warnings and progress)";
    case 3: return "3 (DEBUG: everything)";
    default: return "0 (ERROR: errors only)";
  }
}

// The dimensions 3 and 4 give "[3, 4]"; no dimensions give "[]".
std::string ShapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Rows of text printed as left-aligned columns, numbers right-aligned.
class Table {
 public:
  // The header is stored as row 0. Print takes the number of columns from it and measures it like
  // any other row, so a heading can set a column's width.
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print() const {
    // Widths are indexed by cell without a check, so no row may hold more cells than the header.
    // Both tables have seven headings, which matches the seven cells of ArgumentRow::Cells.
    std::vector<std::size_t> width(rows_[0].size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    }
    for (const auto& row : rows_) {
      std::string line = "  ";
      for (std::size_t c = 0; c < row.size(); ++c) {
        // The choice goes by place, not by content: of seven cells, 0, 5 and 6 are right-aligned.
        // A column added at the end or moved would change which ones are.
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
  // Once `after` is set, neither Text nor ArgumentRow::ToJson shows this number, though Advance
  // still adds to it.
  std::int64_t offset = 0;
  std::string after;  // non-empty once the position depends on an earlier block's length
  std::string Text() const { return after.empty() ? std::to_string(offset) : "after " + after; }
  void Advance(std::int64_t size) { offset += size; }
  // A later variable block replaces the earlier one, so the text names the nearest one before.
  // After series at #1 and #3, argument 2 starts "after #1" and argument 4 "after #3".
  void Vary(const std::string& block) { after = block; }
};

// One input or output as the report shows it, in text and in JSON.
struct ArgumentRow {
  std::size_t index = 0;
  std::string name;       // empty without "name"
  std::string type;
  std::string form;       // how it reaches or leaves Python
  std::string shape;      // as text
  Position at;            // where it starts in GoldSim's array
  std::string size;       // as text
  // InputRows and OutputRows fill this differently for each kind of argument, and ToJson copies
  // its keys into the row's own object. A key used here must therefore differ from index, name,
  // type, python, offset and after, or it would replace that value.
  Json details = Json::object();  // the numbers behind the text, for JSON

  std::vector<std::string> Cells() const {
    return {std::to_string(index), name.empty() ? "-" : name, type, form, shape, at.Text(), size};
  }
  // A missing name becomes null here, where Cells shows "-". The offset key is present in both
  // cases: a number while the position is fixed, otherwise null with `after` naming the block it
  // depends on.
  Json ToJson() const {
    Json row = {{"index", index}, {"name", name.empty() ? Json() : Json(name)}, {"type", type}, {"python", form}};
    if (at.after.empty()) {
      row["offset"] = at.offset;
    } else {
      row["offset"] = nullptr;
      row["after"] = at.after;
    }
    for (const auto& [key, value] : details.items()) row[key] = value;
    return row;
  }
};

// Walks the inputs in order with a running position. For a scalar, an array of shape [2, 3] and a
// time series, the offsets are 0, 1 and 7, and whatever follows starts "after #2". The plan must
// exist; the callers test s.plan first.
std::vector<ArgumentRow> InputRows(const LibrarySettings& s) {
  std::vector<ArgumentRow> rows;
  Position at;
  for (std::size_t i = 0; i < s.plan->inputs.size(); ++i) {
    const InputSpec& argument = s.plan->inputs[i];
    // The row copies the position before the switch moves it on, so it holds where this argument
    // starts, not where it ends. The list of names may be shorter than the plan; the arguments
    // beyond it get an empty name.
    ArgumentRow row{i, i < s.input_names.size() ? s.input_names[i] : "", argument.type, "", "-", at, ""};
    switch (argument.kind) {
      case InputKind::Scalar:
        row.form = "float";
        row.size = "1";
        row.details["doubles"] = 1;
        at.Advance(1);
        break;
      case InputKind::Array:
        row.form = "NumPy array (a view)";
        row.shape = ShapeText(argument.shape);
        row.size = std::to_string(argument.count);
        row.details["shape"] = argument.shape;
        row.details["doubles"] = argument.count;
        at.Advance(argument.count);
        break;
      case InputKind::TimeSeries:
        row.form = "time-series dict";
        row.shape = "from its header";
        row.size = "8 + T + values";
        // The length is known only from the header of each call's data, so JSON gets null rather
        // than a number.
        row.details["doubles"] = nullptr;
        at.Vary("#" + std::to_string(i));
        break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The counterpart of InputRows for results. It reads output_shapes at the same index as the plan's
// outputs, so that list must hold one entry, possibly empty, for each output.
std::vector<ArgumentRow> OutputRows(const LibrarySettings& s) {
  std::vector<ArgumentRow> rows;
  Position at;
  for (std::size_t i = 0; i < s.plan->outputs.size(); ++i) {
    const OutputSpec& argument = s.plan->outputs[i];
    const std::vector<std::int64_t>& shape = s.output_shapes[i];
    ArgumentRow row{i, i < s.output_names.size() ? s.output_names[i] : "", argument.type, "", "-", at, ""};
    switch (argument.kind) {
      case OutputKind::Value:
        // Both tests matter: an output declared with shape [1] also has a count of 1, yet it is
        // shown as an array.
        row.form = argument.count == 1 && shape.empty() ? "a number" : "a NumPy array";
        if (!shape.empty()) row.shape = ShapeText(shape);
        row.size = std::to_string(argument.count);
        row.details["shape"] = shape;
        row.details["doubles"] = argument.count;
        at.Advance(argument.count);
        break;
      case OutputKind::TimeSeries: {
        // Reserved: 8 header doubles and, per point, its time and its values.
        const std::int64_t values = shape.empty() ? 1 : shape[0] * (shape.size() >= 2 ? shape[1] : 1);
        // This solves reserved = 8 + points * (values + 1) for the points. With shape [3, 2] there
        // are 6 values a point, so 78 reserved doubles give (78 - 8) / 7 = 10 points. A scalar
        // series has 1 value a point, so 28 reserved doubles also give 10.
        const std::int64_t points = (argument.reserved - 8) / (values + 1);
        std::string per_point = shape.empty() ? "scalar series"
                                : shape.size() == 1 ? std::to_string(shape[0]) + " rows"
                                                    : std::to_string(shape[0]) + " x " + std::to_string(shape[1]);
        row.form = "time-series dict";
        row.shape = per_point + ", <= " + std::to_string(points) + (points == 1 ? " point" : " points");
        row.size = "<= " + std::to_string(argument.reserved);
        row.details["shape"] = shape;
        row.details["max_points"] = points;
        row.details["reserved"] = argument.reserved;
        // The reservation is an upper limit, not a length, so the position is marked as varying
        // instead of being advanced by it.
        at.Vary("#" + std::to_string(i));
        break;
      }
      case OutputKind::Table:
        row.form = "lookup-table dict";
        row.size = "<= " + std::to_string(argument.reserved);
        row.details["reserved"] = argument.reserved;
        at.Vary("#" + std::to_string(i));
        break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The summary line is printed even when there are no inputs; the table is left out then, as it
// would be a bare heading. The plan is dereferenced unchecked, so PrintText calls this only when
// there is one.
void PrintInputs(const LibrarySettings& s) {
  const ArgumentPlan& plan = *s.plan;
  if (plan.has_timeseries_input()) {
    std::printf("Inputs: %zu; a time series makes their length vary with every call\n", plan.inputs.size());
  } else {
    std::printf("Inputs: %zu, taking %lld doubles per call\n", plan.inputs.size(),
                static_cast<long long>(plan.input_doubles));
  }
  if (plan.inputs.empty()) return;
  Table table({"#", "name", "type", "reaches Python as", "shape", "offset", "size"});
  for (const ArgumentRow& row : InputRows(s)) table.Add(row.Cells());
  table.Print();
}

void PrintOutputs(const LibrarySettings& s) {
  const ArgumentPlan& plan = *s.plan;
  std::printf("Outputs: %zu, reserving %lld doubles\n", plan.outputs.size(),
              static_cast<long long>(plan.output_doubles));
  if (plan.outputs.empty()) return;
  Table table({"#", "name", "type", "script returns", "shape", "offset", "size"});
  for (const ArgumentRow& row : OutputRows(s)) table.Add(row.Cells());
  table.Print();
  bool variable = false;
  // Anything but a plain value can come out shorter than its reservation, and one such output is
  // enough for the note below.
  for (const OutputSpec& argument : plan.outputs) variable = variable || argument.kind != OutputKind::Value;
  if (variable) {
    std::printf("  (a time series or table takes only the doubles it writes; the outputs after it move up)\n");
  }
}

// Everything check found about one library.
struct Report {
  // False does not stop the check: the configuration can be examined before the library itself is
  // put in place.
  bool exists = false;  // the library file is there
  LibrarySettings settings;
  // Together with an empty rejection this lets PrintImport tell an import that was switched off
  // from one that was not reached because the configuration had already failed.
  bool probed = false;  // the script was looked at in a child process
  ScriptProbe probe;
  // The first fault the library would meet, in its order: the configuration, the home's
  // Python version, then what the import shows.
  std::string rejection;
  std::string rejection_detail;
  std::vector<std::string> warnings;
  std::vector<std::string> import_changes;  // the files the script's import created, rewrote or removed

  // Acceptance is read from the rejection text itself, so the two cannot disagree, but a rejection
  // must then always carry a text.
  bool accepted() const { return rejection.empty(); }
};

// Gathers all that the report needs and prints nothing, so PrintText and ToJson work from the same
// findings. The settings come first, and the script is probed only if they hold up.
Report Examine(const std::string& library, const Options& options) {
  Report r;
  std::string absolute, error;
  r.exists = DynamicLibrary::AbsolutePath(library, absolute, error);
  // Without a library file the absolute path is worked out from the text alone, so that the
  // settings can still be looked up beside the place where it would be.
  if (!r.exists) absolute = LibraryPlatform::TextOf(std::filesystem::absolute(LibraryPlatform::PathOf(library)).lexically_normal());
  r.settings = ReadLibrarySettings(absolute);
  const LibrarySettings& s = r.settings;
  r.rejection = s.rejection;
  r.rejection_detail = s.rejection_detail;
  r.warnings = s.warnings;
  // An import is pointless when the configuration has been rejected or names no known script. The
  // early return also keeps the configuration's rejection from being overwritten by the probe's
  // result below.
  if (!r.accepted() || !s.script_known || options.no_import) return r;
  r.probed = true;
  std::vector<std::filesystem::path> folders{std::filesystem::current_path()};
  const std::filesystem::path beside = std::filesystem::path(s.library_path).parent_path();
  std::error_code same;
  // The library's folder is watched separately only if it differs from the current one. If the
  // comparison fails it returns false, and the folder is added; the shared keys in Snapshot
  // prevent double reports.
  if (!std::filesystem::equivalent(beside, folders[0], same)) folders.push_back(beside);
  // This has to be taken before ProbeScript runs the script's top-level code, or its changes would
  // be part of the starting state.
  const FileStates before = Snapshot(folders);
  r.probe = ProbeScript(s);
  r.import_changes = ImportChanges(before, Snapshot(folders));
  // Plain assignment loses nothing: the rejection was empty when the test above let the check go
  // on.
  r.rejection = r.probe.rejection;
  r.rejection_detail = r.probe.rejection_detail;
  for (const std::string& warning : r.probe.warnings) r.warnings.push_back(warning);
  // GoldSim's first Initialize runs the same code in the model's folder.
  for (const std::string& change : r.import_changes) {
    // The first letter is raised because the change now opens a sentence: "the script's import
    // created a.csv" becomes "The script's import created a.csv: GoldSim's first Initialize runs
    // that code too." As these are warnings, a script that writes files on import fails under
    // --strict.
    r.warnings.push_back(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(change[0])))) +
                         change.substr(1) + ": GoldSim's first Initialize runs that code too.");
  }
  return r;
}

// How the library would start Python: the home, the environment and the interpreter.
void PrintPython(const PythonHome::Interpreter& python) {
  std::string versions;
  for (const std::string& v : python.versions) versions += (versions.empty() ? "" : ", ") + v;
  // This stands when there is no virtual environment and python_path is itself the home. The
  // environment is tested first, so its text wins even though its path differs from the home as
  // well.
  std::string what = "the interpreter's home";
  if (!python.environment.empty()) {
    what = std::string("a virtual environment ") + (python.system_site_packages ? "with" : "without") +
           " the system's site-packages, on the home " + python.home;
  } else if (LibraryPlatform::PathOf(python.python_path) != LibraryPlatform::PathOf(python.home)) {
    what = "the interpreter's home is " + python.home;
  }
  std::printf("Python    %s (%s%s)\n", python.python_path.c_str(), what.c_str(),
              versions.empty() ? "" : ("; standard library of Python " + versions).c_str());
  // An interpreter that is not usable gets the first line only; the paths below describe a start
  // that would not take place.
  if (!python.usable()) return;
  std::printf("          sys.executable %s\n", python.executable.empty() ? "(empty: the installation holds no interpreter)"
                                                                          : python.executable.c_str());
  for (const std::string& folder : python.site_packages) std::printf("          site folder %s\n", folder.c_str());
  for (const std::string& folder : python.dll_directories) std::printf("          DLL folder %s\n", folder.c_str());
}

void PrintImport(const Report& r) {
  const ScriptProbe& p = r.probe;
  // All three tests are needed to blame --no-import: Examine also skips the probe when the
  // configuration is rejected or the script is not known, and the line would then give the wrong
  // reason.
  if (!r.probed && r.accepted() && r.settings.script_known) {
    std::printf("Imported  no: --no-import (the script's top-level code did not run)\n");
    return;
  }
  if (!p.ran) return;
  std::printf("Imported  by %s, in the current folder (%s)\n", p.executable.c_str(),
              LibraryPlatform::TextOf(std::filesystem::current_path()).c_str());
  std::printf("          Python %s (the library is built for %s)", p.python_version.c_str(), LibraryPythonVersion());
  if (!p.numpy_version.empty()) std::printf(", NumPy %s", p.numpy_version.c_str());
  std::printf("\n");
  if (!p.module_file.empty()) std::printf("          module %s from %s\n", r.settings.module_name.c_str(), p.module_file.c_str());
  // The number of inputs comes from the plan, so this relies on a callable function being reported
  // only for settings that have one.
  if (p.function_callable) {
    const std::size_t inputs = r.settings.plan->inputs.size();
    std::printf("          function %s%s: callable%s\n", r.settings.function_name.c_str(), p.signature.c_str(),
                p.takes_inputs ? (", takes the " + std::to_string(inputs) + (inputs == 1 ? " input" : " inputs")).c_str()
                               : "");
  }
}

// The one place that turns findings into a status. PrintText's last lines, the exit_code in the
// JSON and the result of RunCheckMode all use it, so they agree.
int ExitCode(const Report& r, const Options& options) {
  if (!r.accepted()) return kExitRejected;
  if (options.strict && !r.warnings.empty()) return kExitRejected;
  return kExitOk;
}

// Prints from the general to the particular and leaves the verdict for last, so that it stands at
// the end of a long report. Parts that the settings did not get as far as, such as the
// interpreter, script or plan, are left out.
void PrintText(const Report& r, const Options& options) {
  const LibrarySettings& s = r.settings;
  std::printf("Library   %s%s\n", s.library_path.c_str(), r.exists ? "" : " (not there yet)");
  std::printf("Config    %s\n", s.config_path.c_str());
  const bool relative = LibraryPlatform::PathOf(s.log_path).is_relative();
  std::printf("Log       %s%s, level %s\n", s.log_path.c_str(), relative ? " (in GoldSim's current folder)" : "",
              LevelText(s.log_level));
  if (!s.python_path.empty()) PrintPython(s.interpreter);
  if (s.release_gil_between_calls) {
    std::printf("          the interpreter's lock is released between calls, so script threads run then\n");
  }
  if (s.script_known) {
    std::printf("Script    %s, imported as module %s\n", s.script_path.c_str(), s.module_name.c_str());
    std::printf("Function  %s\n", s.function_name.c_str());
  }
  PrintImport(r);
  if (s.plan) {
    std::printf("\n");
    PrintInputs(s);
    PrintOutputs(s);
    // A negative count is the sign for inputs of varying length, so it picks a different wording
    // instead of being shown as a number of doubles.
    const std::int32_t inputs = s.ReportedInputs();
    std::printf("\nMethod 3 (ReportArguments) reports %d %s and %d output doubles.\n", inputs,
                inputs < 0 ? "for the inputs (a time series: GoldSim passes each series at its own length)"
                           : "input doubles",
                s.ReportedOutputs());
  }
  if (!r.warnings.empty()) {
    std::printf("\nWarnings:\n");
    for (const std::string& warning : r.warnings) std::printf("  - %s\n", warning.c_str());
  }
  std::printf("\n");
  if (!r.accepted()) {
    std::printf("Rejected: %s\n", r.rejection.c_str());
    if (!r.rejection_detail.empty()) std::printf("(%s)\n", r.rejection_detail.c_str());
    // These are faults that lie behind the first one; listing them spares the user from finding
    // them one run at a time.
    for (const std::string& fault : s.further_faults) {
      std::printf("Once that is fixed, the library would stop at: %s\n", fault.c_str());
    }
    return;
  }
  // The rejected case has already returned, so a status other than kExitOk can now only come from
  // --strict together with warnings.
  if (ExitCode(r, options) != kExitOk) {
    std::printf("Failed: the library accepts this configuration, but --strict fails it for the warnings above.\n");
    return;
  }
  std::printf("OK: the library accepts this configuration.\n");
}

// Lets the JSON tell "not known" (null) from a text.
Json OrNull(const std::string& text) { return text.empty() ? Json() : Json(text); }

// Holds the same findings as PrintText, for programs. The top-level keys are the same whatever the
// outcome: what is not known becomes null or an empty list, so a reader can look a key up without
// first testing that it exists.
Json ToJson(const Report& r, const Options& options) {
  const LibrarySettings& s = r.settings;
  const ScriptProbe& p = r.probe;
  Json report = Json::object();
  report["library"] = s.library_path;
  report["library_exists"] = r.exists;
  report["config"] = s.config_path;
  report["log"] = {{"path", s.log_path}, {"level", s.log_level}};
  const PythonHome::Interpreter& interpreter = s.interpreter;
  // Two sources are mixed here: the settings describe the interpreter as the library would start
  // it, while executable, version and numpy are what the probe found. Without a probe those three
  // are null.
  Json python = {{"python_path", OrNull(s.python_path)},
                 {"home", OrNull(interpreter.home)},
                 {"environment", OrNull(interpreter.environment)},
                 {"system_site_packages", interpreter.system_site_packages},
                 {"sys_executable", interpreter.executable},
                 {"site_folders", interpreter.site_packages},
                 {"dll_folders", interpreter.dll_directories},
                 {"standard_library", interpreter.versions},
                 {"library_built_for", LibraryPythonVersion()},
                 {"library_numpy", LibraryNumpyVersion()},
                 {"executable", OrNull(p.executable)},
                 {"version", OrNull(p.python_version)},
                 {"numpy", OrNull(p.numpy_version)}};
  report["python"] = std::move(python);
  if (s.script_known) {
    // `imported` needs both flags, since a probe may have been tried without the script's process
    // having run.
    report["script"] = {{"path", s.script_path},     {"module", s.module_name},
                        {"function", s.function_name}, {"imported", r.probed && p.ran},
                        {"import_changed", r.import_changes},
                        {"module_file", OrNull(p.module_file)}, {"signature", OrNull(p.signature)},
                        {"callable", p.function_callable}, {"takes_inputs", p.takes_inputs}};
  } else {
    report["script"] = nullptr;
  }
  // Both start as arrays, so without a plan they are written as [] and not as null.
  Json inputs = Json::array(), outputs = Json::array();
  if (s.plan) {
    for (const ArgumentRow& row : InputRows(s)) inputs.push_back(row.ToJson());
    for (const ArgumentRow& row : OutputRows(s)) outputs.push_back(row.ToJson());
    report["reported"] = {{"inputs", s.ReportedInputs()}, {"outputs", s.ReportedOutputs()}};
  } else {
    report["reported"] = nullptr;
  }
  report["inputs"] = std::move(inputs);
  report["outputs"] = std::move(outputs);
  report["warnings"] = r.warnings;
  report["accepted"] = r.accepted();
  report["rejection"] = OrNull(r.rejection);
  report["rejection_detail"] = OrNull(r.rejection_detail);
  report["further_faults"] = s.further_faults;
  report["exit_code"] = ExitCode(r, options);
  return report;
}

}  // namespace

// Arguments are all read before the first library is examined, so an option also counts for
// libraries named before it: "LIB --strict" and "--strict LIB" do the same.
int RunCheckMode(const std::vector<std::string>& args) {
  std::vector<std::string> libraries;
  Options options;
  for (const std::string& arg : args) {
    // Help ends the run at once, whatever follows it. An unknown option that stands earlier is
    // reported first, because the arguments are taken in order.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--no-import") {
      options.no_import = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "tarn-host check: unknown option %s%s\n%s", arg.c_str(),
                   Hints::OptionHint(arg, {"--strict", "--json", "--no-import"}).c_str(), kUsage);
      return kExitUsage;
    } else {
      libraries.push_back(arg);
    }
  }
  if (libraries.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  int result = kExitOk;
  Json reports = Json::array();
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    const Report report = Examine(libraries[i], options);
    // The result can only go from kExitOk to kExitRejected. One failing library fails the run, but
    // the rest are still examined and reported.
    if (ExitCode(report, options) != kExitOk) result = kExitRejected;
    if (options.json) {
      // JSON is collected and printed once after the loop, because several reports must form a
      // single document; text can be printed library by library.
      reports.push_back(ToJson(report, options));
    } else {
      if (i) std::printf("\n");
      PrintText(report, options);
    }
  }
  if (options.json) {
    // A single library gives the bare object, two or more give a list, so a script that passes a
    // varying number of libraries has to expect both forms.
    const Json& document = reports.size() == 1 ? reports[0] : reports;
    std::printf("%s\n", document.dump(2).c_str());
  }
  std::fflush(stdout);
  return result;
}
