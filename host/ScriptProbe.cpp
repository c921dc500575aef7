/*
 * Finds out whether the configured Python can import the user's script and call its function, by
 * doing so in a child process. The Python code writes its findings as one marked line of JSON and
 * stops at the first failure; ProbeScript reads that line and tests the keys in the same order, so
 * a later test may count on the earlier ones having passed. A rejection describes a failure the
 * library itself would meet, while a warning tells what could not be determined or looks doubtful.
 * The program and environment for the child come from two helpers that the plotting code uses as
 * well.
 */
#include "ScriptProbe.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "ChildProcess.h"
#include "Hints.h"
#include "JsonDouble.h"
#include "LibraryPlatform.h"

namespace fs = std::filesystem;

namespace {

// How long the script's import may take before check gives up on it.
constexpr int kImportSeconds = 60;

// The line before the child's report, so that whatever the script writes cannot be mistaken
// for it.
constexpr const char* kReportMark = "tarn-host-check-report: ";

// Run by the configured Python as `python -c`, with argv: module name, function name, the
// number of inputs, then the site folders the library adds. It follows the library's order (NumPy, then the script with "." last on
// sys.path, then the function) and stops where the library would.
constexpr const char* kProbeCode = R"PY(
import sys
report = {"python": "%d.%d.%d" % tuple(sys.version_info[:3])}
out = sys.stdout
sys.stdout = sys.stderr  # what the script prints at import is not the report
def finish():
    import json
    out.write("\n" + MARK + json.dumps(report) + "\n")
    out.flush()
    sys.exit(0)
def failure():
    import traceback
    return traceback.format_exc()
# "python -c" puts the current folder first on the path; the library adds it last.
if sys.path and sys.path[0] == "":
    del sys.path[0]
module_name, function_name, inputs = sys.argv[1], sys.argv[2], int(sys.argv[3])
# The installation's own site-packages, as the library adds them to the interpreter it starts.
import site
for folder in sys.argv[4:]:
    if folder not in sys.path:
        site.addsitedir(folder)
try:
    import numpy
except BaseException:
    report["numpy_error"] = failure()
    report["searched"] = [sys.base_prefix, sys.prefix, sys.executable, repr(sys.path)]
    finish()
report["numpy"] = str(getattr(numpy, "__version__", "") or "")
# What the library's NumPy C interface needs: the core extension module.
try:
    try:
        import numpy._core._multiarray_umath
    except ImportError:
        import numpy.core._multiarray_umath
except BaseException:
    report["numpy_api_error"] = failure()
    finish()
if "." not in sys.path:
    sys.path.append(".")
# Inside the library "tarn" is built in; here a stand-in with its names takes its place.
import types
tarn = types.ModuleType("tarn")
def log(message, level=2, /):
    sys.stderr.write("tarn.log: %s\n" % (message,))
def error(message, /):
    raise RuntimeError(message)
tarn.log, tarn.error = log, error
tarn.ERROR, tarn.WARNING, tarn.INFO, tarn.DEBUG = 0, 1, 2, 3
sys.modules["tarn"] = tarn
try:
    import importlib
    module = importlib.import_module(module_name)
except BaseException as e:
    import traceback
    report["import_error"] = failure()
    only = traceback.format_exception_only(type(e), e)
    report["exception_line"] = next((l.rstrip("\n") for l in only if l and not l.startswith(" ")), "")
    if isinstance(e, SyntaxError):
        report["syntax_file"] = str(e.filename or "")
        report["syntax_line"] = e.lineno if isinstance(e.lineno, int) else -1
    elif isinstance(e, ModuleNotFoundError) and isinstance(e.name, str):
        report["missing_module"] = e.name
        report["prefixes"] = [sys.base_prefix, sys.prefix, sys.executable]
    finish()
report["module_file"] = str(getattr(module, "__file__", None) or "")
try:
    function = getattr(module, function_name)
except BaseException:
    report["function_missing"] = True
    report["names"] = [n for n, v in vars(module).items() if not n.startswith("_") and callable(v)]
    finish()
if not callable(function):
    report["function_missing"] = True
    report["not_callable"] = type(function).__name__
    finish()
report["callable"] = True
import inspect
try:
    signature = inspect.signature(function)
except (TypeError, ValueError):
    finish()
report["signature"] = str(signature)
try:
    signature.bind(*([None] * inputs))
    report["takes_inputs"] = True
except TypeError as e:
    report["bind_error"] = str(e)
finish()
)PY";

// "3.11.4" becomes "3.11"; a version with fewer than two dots is returned whole.
std::string MajorMinor(const std::string& version) {
  const auto first = version.find('.');
  if (first == std::string::npos) return version;
  const auto second = version.find('.', first + 1);
  return second == std::string::npos ? version : version.substr(0, second);
}

// The last line of a traceback: the exception and its message.
std::string LastLine(const std::string& text) {
  // Carriage returns are trimmed too, since Python's text output ends lines with \r\n on Windows.
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  const auto newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// Compares the files themselves, not their spelling, so a relative path or a link to the same file
// matches. If the comparison fails, for instance because a file does not exist, the answer is
// false and no exception is thrown.
bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

}  // namespace

// An empty result means that no interpreter was found. `looked_for` is filled in either case, and
// names the virtual environment in preference to the home.
std::string PythonProgram(const std::string& python_path, std::string& looked_for) {
  const PythonHome::Interpreter python = PythonHome::Resolve(python_path);
  looked_for = "an interpreter in " + (python.environment.empty() ? python.home : python.environment);
  return python.executable;
}

std::vector<std::string> PythonEnvironment(const std::string& python_path) {
  // A virtual environment's own program sets itself up.
  const PythonHome::Interpreter python = PythonHome::Resolve(python_path);
  if (!python.environment.empty()) return {};
  // Tells the interpreter to take its standard library from this home and not from a place it
  // works out for itself.
  return {"PYTHONHOME=" + python.home};
}

// Both versions are fixed when the program is compiled, so the checks below compare the installed
// Python and NumPy with those of the build.
const char* LibraryPythonVersion() { return TARN_BUILT_PYTHON_VERSION; }
const char* LibraryNumpyVersion() { return TARN_BUILT_NUMPY_VERSION; }

// `ran` stays false until a readable report has arrived, also when the import times out, although
// that case does carry a rejection. After that, each return with a rejection leaves the later
// fields at their defaults.
ScriptProbe ProbeScript(const LibrarySettings& settings) {
  ScriptProbe probe;
  std::string looked_for;
  probe.executable = PythonProgram(settings.python_path, looked_for);
  if (probe.executable.empty()) {
    // Only a warning: without an interpreter nothing is known about the script, good or bad.
    probe.warnings.push_back("The Python home '" + settings.python_path + "' has no Python program (looked for " +
                             looked_for + "), so check could not import the script to look for faults.");
    return probe;
  }
  std::error_code error;
  std::string code = kProbeCode;
  // Puts the mark into the Python code as a string literal. Only the first "MARK" is replaced, so
  // the code must not contain that word before its use in finish(), and the mark itself must hold
  // no quote or backslash.
  code.replace(code.find("MARK"), 4, std::string("\"") + kReportMark + "\"");
  // With -c, sys.argv[0] is "-c", so the module, function and input count arrive as arguments 1 to
  // 3 and the site folders from 4 on. Without a plan the count is 0.
  std::vector<std::string> command{probe.executable, "-c", code, settings.module_name, settings.function_name,
                                   std::to_string(settings.plan ? settings.plan->inputs.size() : 0)};
  for (const std::string& folder : settings.interpreter.site_packages) command.push_back(folder);
  const ChildResult child = RunChild(command, PythonEnvironment(settings.python_path), kImportSeconds);
  // For a child that ended without an answer. The last line of its error output is added, which
  // often holds the reason; the script's own prints go there too, because the probe redirects
  // them.
  auto unfinished = [&](const std::string& why) {
    probe.warnings.push_back("check could not import the script with " + probe.executable + ": " + why +
                             (child.err.empty() ? "" : "; its last words: " + LastLine(child.err)));
  };
  if (!child.started) {
    unfinished(child.start_error);
    return probe;
  }
  if (child.timed_out) {
    // What the library would meet too: Initialize would not return.
    probe.rejection = "The script's import did not finish within " + std::to_string(kImportSeconds) + " s.";
    probe.rejection_detail = "Initialize would wait as long: look for code at the script's top level that waits "
                             "for input or runs a long calculation.";
    return probe;
  }
  // The last mark counts, because the report is written after the import and anything the script
  // managed to write to the real output comes before it.
  const auto mark = child.out.rfind(kReportMark);
  Json report;
  if (mark != std::string::npos) {
    const auto begin = mark + std::char_traits<char>::length(kReportMark);
    try {
      // Reads up to the end of the line. Should the newline be missing, the length becomes huge
      // and substr stops at the end of the text.
      report = Json::parse(child.out.substr(begin, child.out.find('\n', begin) - begin));
    } catch (const Json::exception&) {
      // A damaged report is treated like an absent one: the null value fails the object test
      // below.
      report = Json();
    }
  }
  // Reached when the script ends the process behind Python's back. An os._exit(3) at import gives
  // "it exited with 3 before it reported", whereas sys.exit() raises an exception that the probe
  // catches and reports as an import error.
  if (!report.is_object()) {
    unfinished(child.signal ? "it ended by signal " + std::to_string(child.signal)
                            : "it exited with " + std::to_string(child.exit_code) + " before it reported");
    return probe;
  }
  probe.ran = true;
  probe.python_version = report.value("python", "");
  const std::string wanted = MajorMinor(LibraryPythonVersion());
  // Patch releases do not matter: a build for 3.11 accepts 3.11.9 and rejects 3.12.1. Tested
  // before NumPy, so that a wrong Python is named as such even if it lacks NumPy too.
  if (MajorMinor(probe.python_version) != wanted) {
    probe.rejection = "Error: this Tarn is built for Python " + wanted + "; '" + settings.python_path +
                      "' holds Python " + MajorMinor(probe.python_version) + ".";
    return probe;
  }
  if (report.contains("numpy_error")) {
    // The library's message, from what the same interpreter searched.
    const Json searched = report.value("searched", Json::array());
    // Reads one entry of the list and gives an empty text for a missing one. The order is set by
    // the probe: base prefix, prefix, executable, search path.
    auto at = [&](std::size_t i) { return i < searched.size() && searched[i].is_string() ? searched[i].get<std::string>() : ""; };
    probe.rejection = PythonHome::NumpyMissingMessage(at(0), at(1), at(2), at(3));
    probe.rejection_detail = LastLine(report["numpy_error"].get<std::string>());
    return probe;
  }
  probe.numpy_version = report.value("numpy", "");
  if (report.contains("numpy_api_error")) {
    probe.rejection = "Error: Could not initialize NumPy C-API.";
    // NumPy itself was imported but its core extension module was not, hence the advice to
    // reinstall.
    probe.rejection_detail = LastLine(report["numpy_api_error"].get<std::string>()) +
                             " (the NumPy at '" + settings.python_path + "' is incomplete: reinstall it)";
    return probe;
  }
  // A library compiled against NumPy 1 cannot use NumPy 2's C interface; one compiled against
  // NumPy 2 targets 1.23 and later.
  const std::string built = LibraryNumpyVersion();
  const bool numpy2 = probe.numpy_version.rfind("1.", 0) != 0 && probe.numpy_version.rfind("0.", 0) != 0;
  // Reads the number after "1.": "1.22.4" gives 22 and is too old, "1.26.0" gives 26 and passes.
  // atoi stops at the next dot.
  const bool too_old = !numpy2 && probe.numpy_version.size() > 2 &&
                       std::atoi(probe.numpy_version.c_str() + 2) < 23;
  // A build against 1.26 rejects NumPy 2.0.1, while a build against 2.0 accepts 1.26. The two
  // reasons cannot hold together, as too_old requires that NumPy is not version 2, so the message
  // below can choose by too_old alone.
  if ((built.rfind("1.", 0) == 0 && numpy2) || too_old) {
    probe.rejection = "Error: Could not initialize NumPy C-API.";
    probe.rejection_detail = "The Python at '" + settings.python_path + "' has NumPy " + probe.numpy_version +
                             ", but the library was compiled against NumPy " + built +
                             (too_old ? ", and needs 1.23 or later." : ", whose C interface NumPy 2 does not offer.");
    return probe;
  }
  // Relative script paths are resolved against this folder, so the hints name it.
  const fs::path current = fs::current_path(error);
  if (report.contains("import_error")) {
    const std::string& script = settings.script_path;
    probe.rejection_detail = LastLine(report["import_error"].get<std::string>());
    // The library's message: what the failure most likely means, then the exception's line.
    std::string why;
    if (report.contains("syntax_file")) {
      std::string file = report.value("syntax_file", "");
      // The faulty file may be another module that the script imports, so the reported file is
      // preferred to the script. A line of -1 means that Python gave none.
      why = Hints::SyntaxErrorAt(file.empty() ? script : file, report.value("syntax_line", -1L));
    } else if (const std::string missing = report.value("missing_module", ""); !missing.empty()) {
      // A missing module of another name is a package the script needs, and the hint tells how to
      // install it. If it is the script's own name, the script was not found, and the other branch
      // looks for it.
      if (missing != settings.module_name) {
        const Json prefixes = report.value("prefixes", Json::array());
        auto at = [&](std::size_t i) {
          return i < prefixes.size() && prefixes[i].is_string() ? prefixes[i].get<std::string>() : std::string();
        };
        why = Hints::MissingPackage(missing, settings.python_path, [&](const std::string& package) {
          return PythonHome::InstallCommand(package, at(0), at(1), at(2));
        });
      } else {
        // If the script's path is absolute, the / operator drops the library's folder and `beside`
        // is the script itself. Both tests below then look at the same file, and the general hint
        // is chosen.
        const fs::path beside = LibraryPlatform::PathOf(settings.library_path).parent_path() / LibraryPlatform::PathOf(script);
        why = fs::exists(beside, error) && !fs::exists(LibraryPlatform::PathOf(script), error)
                  ? Hints::ScriptBesideLibrary(LibraryPlatform::TextOf(beside), LibraryPlatform::TextOf(current))
                  : Hints::ScriptNowhere(script, settings.module_name, LibraryPlatform::TextOf(current));
      }
    }
    // `why` is empty for other exceptions, such as a ValueError raised at the top level; the
    // exception's own line then has to explain the failure.
    probe.rejection = Hints::ScriptLoadFailure(script, why, report.value("exception_line", probe.rejection_detail));
    return probe;
  }
  probe.module_file = report.value("module_file", "");
  // A module of the script's name imported from elsewhere, as the library says it.
  std::string shadowed;
  // Modules without a file, such as built-in ones, report an empty path and are not compared. If
  // the script does not exist, the comparison is false and the module counts as one from
  // elsewhere.
  if (!probe.module_file.empty() && !SameFile(probe.module_file, settings.script_path)) {
    shadowed = Hints::ShadowedScript(settings.module_name, probe.module_file,
                                     LibraryPlatform::TextOf(fs::absolute(LibraryPlatform::PathOf(settings.script_path), error)));
  }
  if (report.value("function_missing", false)) {
    std::vector<std::string> names;
    for (const auto& name : report.value("names", Json::array())) names.push_back(name.get<std::string>());
    // When another module was imported, its names say little about the user's script, so the hint
    // explains the mix-up instead of suggesting a similar name. For something found but not
    // callable the probe sends no names, and the list is empty.
    const std::string hint = shadowed.empty() ? Hints::DidYouMean(settings.function_name, names) : " " + shadowed + ".";
    probe.rejection = Hints::FunctionMissing(settings.function_name, settings.script_path, hint);
    if (report.contains("not_callable")) {
      probe.rejection_detail = "'" + settings.function_name + "' is a " + report["not_callable"].get<std::string>() +
                               ", not a function";
    } else {
      probe.rejection_detail = "the module " + settings.module_name + " has no '" + settings.function_name + "'";
    }
    return probe;
  }
  probe.function_callable = true;
  // The function exists and can be called, so the library would accept it; that it comes from
  // another file is worth no more than a warning.
  if (!shadowed.empty()) probe.warnings.push_back(shadowed + ".");
  probe.signature = report.value("signature", "");
  const std::size_t inputs = settings.plan ? settings.plan->inputs.size() : 0;
  // inspect.signature raises for some functions written in C, and the probe then ends its report
  // without this key.
  if (probe.signature.empty()) {
    probe.warnings.push_back("Python cannot tell the parameters of '" + settings.function_name +
                             "', so check could not see whether it takes the " + std::to_string(inputs) + " inputs.");
  } else if (report.value("takes_inputs", false)) {
    // The probe bound one None per input to the signature without calling the function, so this
    // covers the number of arguments, not their types. def f(a, b=0) takes 1 or 2 inputs and fails
    // with 3.
    probe.takes_inputs = true;
  } else {
    // The library would call it anyway, at the first Calculate, and fail there.
    probe.rejection = "Python exception occurred (see log for details)";
    // For f(a, b) and three inputs this reads "at the first Calculate: f(a, b) cannot take the 3
    // inputs of the configuration as positional arguments", followed by Python's own message in
    // brackets.
    probe.rejection_detail = "at the first Calculate: " + settings.function_name + probe.signature + " cannot take the " +
                             std::to_string(inputs) + (inputs == 1 ? " input" : " inputs") +
                             " of the configuration as positional arguments (" +
                             report.value("bind_error", std::string("TypeError")) + ")";
  }
  return probe;
}
