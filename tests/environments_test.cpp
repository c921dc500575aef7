// The Python environments "python_path" may name: virtual environments (their folder or their
// interpreter), an installation's executable, self-contained prefixes with packages of their own,
// and the failures that name what was tried: another Python version, NumPy missing. The library
// and tarn-host check must agree on each.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <patchlevel.h>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn_test;

// Taken from the Python headers this test is compiled against, so the expected paths and messages
// follow the build. With headers of 3.12 this is "3.12", the next constant "3.11" and the
// interpreter name "python3.12".
const std::string kVersion = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
const std::string kOtherVersion = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION - 1);
// Serves both as the folder name under lib and as the executable's name under bin.
const std::string kInterpreterName = "python" + kVersion;

fs::path SitePackages(const fs::path& prefix) { return prefix / "lib" / kInterpreterName / "site-packages"; }

// A fatal assertion leaves only the function it stands in, so after a failed command the helper
// that called this goes on. The test stops because it wraps the setup in ASSERT_NO_FATAL_FAILURE.
void Run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A virtual environment made by the venv module of this machine's Python, holding the module
// only_here and, on request, a NumPy of its own (the system's, linked in).
fs::path MakeVirtualEnvironment(Scenario& s, bool system_site_packages, bool with_numpy) {
  const fs::path venv = s.dir() / "venv";
  // Leaving out pip shortens the setup, since NumPy is linked in and nothing is installed. Both
  // branches of the option end in a space, which keeps it apart from the quoted path.
  Run(ShellQuote(TARN_PYTHON_EXECUTABLE) + " -m venv --without-pip" +
      (system_site_packages ? " --system-site-packages " : " ") + ShellQuote(venv.string()));
  s.WriteFile("venv/lib/" + kInterpreterName + "/site-packages/only_here.py", "VALUE = 1\n");
  // A link is enough because the import system reports the path it searched, not the link's
  // target, so NumPy's origin still lies under this environment.
  if (with_numpy) fs::create_directory_symlink(TARN_NUMPY_DIR, SitePackages(venv) / "numpy");
  return venv;
}

// A self-contained installation: this machine's standard library linked in piece by piece, its
// own empty site-packages (with NumPy linked in, on request) and, on request, its interpreter.
// The system's site module adds no site-packages of such a prefix by itself.
fs::path MakePrefix(Scenario& s, bool with_numpy, bool with_interpreter = true) {
  const fs::path prefix = s.dir() / "prefix";
  const fs::path lib = prefix / "lib" / kInterpreterName;
  // This also creates the version folder above site-packages, which must exist before the links
  // below are placed in it.
  fs::create_directories(SitePackages(prefix));
  // Linking the entries one by one, not the library folder as a whole, lets the prefix have its
  // own site-packages. The two package folders are left out, because linking them would bring in
  // the system's packages and hide a missing NumPy.
  for (const auto& entry : fs::directory_iterator(TARN_PYTHON_STDLIB)) {
    const std::string name = entry.path().filename().string();
    if (name != "site-packages" && name != "dist-packages") fs::create_symlink(entry.path(), lib / name);
  }
  if (with_numpy) fs::create_directory_symlink(TARN_NUMPY_DIR, SitePackages(prefix) / "numpy");
  if (with_interpreter) {
    fs::create_directories(prefix / "bin");
    // Resolving the executable first makes the link lead straight to the real binary, without a
    // chain of links in between. Only the versioned name is created, so bin holds no python3.
    fs::create_symlink(fs::canonical(TARN_PYTHON_EXECUTABLE), prefix / "bin" / kInterpreterName);
  }
  return prefix;
}

// A home holding the standard library of the previous minor version only.
fs::path MakeOtherVersionHome(Scenario& s) {
  // The files are empty and only give the folder the shape of a standard library. The version is
  // told by the folder's name.
  const std::string lib = "other/lib/python" + kOtherVersion + "/";
  s.WriteFile(lib + "os.py", "").WriteFile(lib + "encodings/__init__.py", "");
  return s.dir() / "other";
}

// Logs what the interpreter found as "FACT key=value" lines.
const char* const kFactsScript = R"PY(import importlib.util
import sys
import tarn

def _origin(name):
    found = importlib.util.find_spec(name)
    return found.origin if found else "none"

_system = [p for p in sys.path
           if p.startswith(sys.base_prefix + "/") and p.endswith(("site-packages", "dist-packages"))]
for key, value in (("prefix", sys.prefix), ("base_prefix", sys.base_prefix), ("executable", sys.executable),
                   ("only_here", _origin("only_here")), ("numpy", _origin("numpy")),
                   ("system_site_packages", bool(_system))):
    tarn.log("FACT %s=%s" % (key, value))

def calc():
    return ()
)PY";

// One of two outcomes: with `error` empty the start must succeed and the listed facts must hold,
// otherwise the start must fail with that text. Every field has a default, so a case names just
// the ones it needs, and facts it leaves out aren't checked.
struct Expected {
  std::string python_path = "";
  std::map<std::string, std::string> facts = {};  // what the script finds
  std::string error = "";                          // empty: Initialize succeeds
  bool error_is_prefix = false;                    // the error starts with `error` and ends with `error_end`
  std::string error_end = "";
  bool check_rejects_too = false;             // found before Python starts, so check says the same
};

// The setup is a function because the expected paths contain the scenario's own folder, which is
// known only once the test runs. It builds the environment on disk and returns what to expect from
// it.
struct EnvironmentCase {
  const char* name;
  std::function<Expected(Scenario&)> setup;
};

// A std::function has no readable form, so a failing case is shown by its name alone.
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

// Searches within each line, so text the logger puts in front does no harm, and returns what
// follows the first match. "FACT prefix=" doesn't match the base_prefix line, because the marker
// includes the word before the key. A missing fact gives a placeholder, which stays distinct from
// a fact logged as empty.
std::string Fact(const Lines& lines, const std::string& key) {
  const std::string marker = "FACT " + key + "=";
  for (const std::string& line : lines) {
    const auto at = line.find(marker);
    if (at != std::string::npos) return line.substr(at + marker.size());
  }
  return "(not logged)";
}

std::string Str(const fs::path& path) { return path.string(); }

// Only the opening of the message, up to the Python home. The cases append the environment, if
// there is one, and the start of sys.path.
std::string NumpyMissing(const std::string& home) {
  return "PyImport_ImportModule('numpy') failed. Check if NumPy is installed: Python home '" + home + "'";
}

// The table is built once, on the first call, and returned by reference. Building it only stores
// the functions; folders are created when a test calls its setup.
const std::vector<EnvironmentCase>& EnvironmentCases() {
  static const std::vector<EnvironmentCase> cases = {
      {"VirtualEnvironmentWithSystemSitePackages",
       [](Scenario& s) {
         // NumPy isn't linked into this environment, so it has to come from the system's packages,
         // which the option makes visible.
         const fs::path venv = MakeVirtualEnvironment(s, true, false);
         // `prefix` is the environment while `base_prefix` stays the installation it was made
         // from. Together they show that Python recognized a virtual environment and didn't just
         // use the folder as its home.
         return Expected{.python_path = Str(venv),
                         .facts = {{"prefix", Str(venv)},
                                   {"base_prefix", TARN_PYTHON_HOME},
                                   {"executable", Str(venv / "bin" / kInterpreterName)},
                                   {"only_here", Str(SitePackages(venv) / "only_here.py")},
                                   {"system_site_packages", "True"}}};
       }},
      {"VirtualEnvironmentWithoutSystemSitePackages",
       [](Scenario& s) {
         // Without the system's packages the environment needs a NumPy of its own, and the
         // expected origin proves that this copy is the one found.
         const fs::path venv = MakeVirtualEnvironment(s, false, true);
         return Expected{.python_path = Str(venv),
                         .facts = {{"prefix", Str(venv)},
                                   {"executable", Str(venv / "bin" / kInterpreterName)},
                                   {"only_here", Str(SitePackages(venv) / "only_here.py")},
                                   {"numpy", Str(SitePackages(venv) / "numpy" / "__init__.py")},
                                   {"system_site_packages", "False"}}};
       }},
      {"VirtualEnvironmentByItsExecutable",
       [](Scenario& s) {
         const fs::path venv = MakeVirtualEnvironment(s, true, false);
         // The executable must be reported under the name that was given, python3, whereas naming
         // the folder leads to the versioned name.
         return Expected{.python_path = Str(venv / "bin" / "python3"),
                         .facts = {{"prefix", Str(venv)},
                                   {"executable", Str(venv / "bin" / "python3")},
                                   {"only_here", Str(SitePackages(venv) / "only_here.py")}}};
       }},
      {"InstallationFolder",
       [](Scenario&) {
         // From a folder the interpreter's path has to be derived, as bin plus the versioned name.
         return Expected{.python_path = TARN_PYTHON_HOME,
                         .facts = {{"prefix", TARN_PYTHON_HOME},
                                   {"executable", Str(fs::path(TARN_PYTHON_HOME) / "bin" / kInterpreterName)}}};
       }},
      {"InstallationByItsExecutable",
       [](Scenario&) {
         return Expected{.python_path = TARN_PYTHON_EXECUTABLE,
                         .facts = {{"prefix", TARN_PYTHON_HOME}, {"executable", TARN_PYTHON_EXECUTABLE}}};
       }},
      {"SelfContainedPrefixWithItsOwnNumpy",
       [](Scenario& s) {
         // Here `prefix` and `base_prefix` are equal, unlike in a virtual environment: the folder
         // is its own installation, and NumPy must come from its own site-packages.
         const fs::path prefix = MakePrefix(s, true);
         return Expected{.python_path = Str(prefix),
                         .facts = {{"prefix", Str(prefix)},
                                   {"base_prefix", Str(prefix)},
                                   {"executable", Str(prefix / "bin" / kInterpreterName)},
                                   {"numpy", Str(SitePackages(prefix) / "numpy" / "__init__.py")}}};
       }},
      {"SelfContainedPrefixByItsLinkedExecutable",
       [](Scenario& s) {
         // The link leads into another installation; the prefix is where the link lies.
         const fs::path prefix = MakePrefix(s, true);
         // Following the link would give the system's installation as prefix and lose the NumPy
         // linked in here, so the expected paths all stay on the link's side.
         return Expected{.python_path = Str(prefix / "bin" / kInterpreterName),
                         .facts = {{"prefix", Str(prefix)},
                                   {"executable", Str(prefix / "bin" / kInterpreterName)},
                                   {"numpy", Str(SitePackages(prefix) / "numpy" / "__init__.py")}}};
       }},
      {"PrefixWithoutInterpreter",
       [](Scenario& s) {
         const fs::path prefix = MakePrefix(s, true, false);
         // The start succeeds without an executable, and sys.executable must then be empty, not a
         // path to a file that doesn't exist. The test below turns the empty value into the text
         // that the check prints.
         return Expected{.python_path = Str(prefix), .facts = {{"prefix", Str(prefix)}, {"executable", ""}}};
       }},
      {"HomeOfAnotherVersion",
       [](Scenario& s) {
         const fs::path home = MakeOtherVersionHome(s);
         return Expected{.python_path = Str(home),
                         .error = "Error: this Tarn is built for Python " + kVersion + "; '" + Str(home) +
                                  "' holds Python " + kOtherVersion + ".",
                         .check_rejects_too = true};
       }},
      {"VirtualEnvironmentOnAnotherVersion",
       [](Scenario& s) {
         const fs::path home = MakeOtherVersionHome(s);
         // Written by hand, since the venv module only makes environments for the Python that runs
         // it. The version has to be found through the `home` line, yet the error names the
         // environment, the path the user configured.
         s.WriteFile("venv/pyvenv.cfg", "home = " + Str(home / "bin") + "\ninclude-system-site-packages = false\n");
         return Expected{.python_path = Str(s.dir() / "venv"),
                         .error = "Error: this Tarn is built for Python " + kVersion + "; '" + Str(s.dir() / "venv") +
                                  "' holds Python " + kOtherVersion + ".",
                         .check_rejects_too = true};
       }},
      {"NumpyMissingFromVirtualEnvironment",
       [](Scenario& s) {
         const fs::path venv = MakeVirtualEnvironment(s, false, false);
         // The message is split around the contents of sys.path, which differ between machines.
         // The home is the base installation, while the advice names the environment's
         // interpreter, because installing into the base wouldn't help here.
         return Expected{.python_path = Str(venv),
                         .error = NumpyMissing(TARN_PYTHON_HOME) + ", environment '" + Str(venv) + "', sys.path [",
                         .error_is_prefix = true,
                         .error_end = "]. To install NumPy for this interpreter: " +
                                      Str(venv / "bin" / kInterpreterName) + " -m pip install numpy"};
       }},
      {"NumpyMissingFromManagedPrefix",
       [](Scenario& s) {
         // The standard library linked in carries the system's EXTERNALLY-MANAGED marker.
         const fs::path prefix = MakePrefix(s, false);
         // No environment is mentioned, since the prefix is itself the home. The advice goes on to
         // explain that pip will refuse, which the case without the marker doesn't expect.
         return Expected{.python_path = Str(prefix),
                         .error = NumpyMissing(Str(prefix)) + ", sys.path [",
                         .error_is_prefix = true,
                         .error_end = "]. To install NumPy for this interpreter: " +
                                      Str(prefix / "bin" / kInterpreterName) +
                                      " -m pip install numpy (pip refuses: the system's package manager manages this "
                                      "Python; install its NumPy package, or point \"python_path\" at a virtual "
                                      "environment that holds NumPy)"};
       }},
  };
  return cases;
}

class EnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {};

// Starts the library and runs the host's check on the same configuration, then compares both with
// what the setup returned. Success needs matching facts and an accepting check; failure needs the
// exact error, or its two ends.
TEST_P(EnvironmentTest, StartsFromWhatPythonPathNamesAndCheckAgrees) {
  Scenario s;
  Expected expected;
  // `expected` is declared beforehand because the macro runs the assignment in a scope of its own.
  // If the setup fails fatally, the test ends here instead of testing a half-built environment.
  ASSERT_NO_FATAL_FAILURE(expected = GetParam().setup(s));
  json config = With(BaseConfig(), "python_path", expected.python_path);
  s.WriteConfig(config).WriteScript(kFactsScript);

  RunResult r = s.Run(json::array({Step(0)}));
  ASSERT_TRUE(HostRanCleanly(r, 1));
  const Lines lines = s.LogLines();
  // The traces add the log and the check's output to every failure reported after them, which is
  // often the only sign of what Python found.
  SCOPED_TRACE("log:\n" + Dump(lines));
  const ToolRun check = RunHost(s, "check Tarn.so");
  SCOPED_TRACE("check:\n" + check.out);

  if (expected.error.empty()) {
    EXPECT_EQ(r[0].status, 0);
    for (const auto& [key, value] : expected.facts) EXPECT_EQ(Fact(lines, key), value) << key;
    EXPECT_EQ(check.exit_code, 0);
    const auto executable = expected.facts.find("executable");
    // The end test must come first, as the iterator can't be read when the fact is missing. A
    // missing or empty fact selects the fixed text, and otherwise the path itself is expected.
    const std::string shown = executable == expected.facts.end() || executable->second.empty()
                                  ? "(empty: the installation holds no interpreter)"
                                  : executable->second;
    // The newline closes the match: without it, an expected path ending in python3 would also be
    // found in one ending in python3.12.
    EXPECT_NE(check.out.find("sys.executable " + shown + "\n"), std::string::npos);
    return;
  }
  EXPECT_EQ(r[0].status, 1);
  const std::string reported = ReportedError(lines);
  if (expected.error_is_prefix) {
    EXPECT_TRUE(StartsWith(reported, expected.error)) << reported;
    // The length is compared first because the subtraction is unsigned: for a text shorter than
    // the ending it would wrap to a huge position, and compare would throw.
    EXPECT_TRUE(reported.size() >= expected.error_end.size() &&
                reported.compare(reported.size() - expected.error_end.size(), std::string::npos,
                                 expected.error_end) == 0)
        << reported;
  } else {
    EXPECT_EQ(reported, expected.error);
  }
  // The check is held to the same rejection only where the case asks for it. The cases with NumPy
  // missing leave its result open.
  if (expected.check_rejects_too) {
    EXPECT_EQ(check.exit_code, 1);
    // The newlines on both sides require the rejection to be a whole line of the output, not part
    // of a longer message.
    EXPECT_NE(check.out.find("\nRejected: " + expected.error + "\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, EnvironmentTest, ::testing::ValuesIn(EnvironmentCases()), CaseName);

}  // namespace
