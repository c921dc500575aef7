// The rules for "python_path". They look at the file system only, the way CPython's own start-up
// and its site module read an installation, so tarn-host check can apply them without Python.
#include "PythonHome.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <patchlevel.h>  // the version of the Python this library embeds, and nothing else of Python

namespace fs = std::filesystem;

namespace PythonHome {

fs::path PathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string TextOf(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

namespace {

constexpr int kMajor = PY_MAJOR_VERSION;
constexpr int kMinor = PY_MINOR_VERSION;
constexpr const char* kEnvironmentFile = "pyvenv.cfg";

bool IsFile(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);  // follows links, as an executable's usually is one
}

bool IsDirectory(const fs::path& path) {
  std::error_code ignored;
  return fs::is_directory(path, ignored);
}

// Absolute, without "." or ".." parts and without a trailing separator.
fs::path Clean(const std::string& text) {
  std::error_code failed;
  fs::path path = fs::absolute(PathOf(text), failed);
  if (failed) path = PathOf(text);
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

std::string Trimmed(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "14" of "python314.zip" after the prefix "python3": the minor version, or -1.
int MinorOf(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
      Lower(name.substr(name.size() - suffix.size())) != suffix) {
    return -1;
  }
  const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.size() > 3) return -1;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return -1;
  }
  return std::stoi(digits);
}

std::string Version(int minor) { return std::to_string(kMajor) + "." + std::to_string(minor); }

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  for (const std::string& present : list) {
    if (present == item) return;
  }
  list.push_back(item);
}

// A standard library's folder: the encodings package, without which no interpreter starts.
bool HoldsEncodings(const fs::path& folder) {
  return IsFile(folder / "encodings" / "__init__.py") || IsFile(folder / "encodings" / "__init__.pyc");
}

// The versions of the standard libraries in `home`, in this platform's installation layout.
std::vector<std::string> StandardLibraries(const fs::path& home) {
  std::vector<std::string> versions;
  std::error_code failed;
  const std::string major = std::to_string(kMajor);
#if defined(_WIN32)
  // Lib\ holds no version in its name; the pythonXY.dll beside it tells it. pythonXY.zip is a
  // zipped standard library of its own.
  bool lib = HoldsEncodings(home / "Lib");
  for (fs::directory_iterator it(home, failed), end; !failed && it != end; it.increment(failed)) {
    const std::string name = Lower(TextOf(it->path().filename()));
    int minor = MinorOf(name, "python" + major, ".zip");
    if (minor < 0 && lib) minor = MinorOf(name, "python" + major, ".dll");
    if (minor >= 0) AddOnce(versions, Version(minor));
  }
  if (lib && versions.empty()) versions.push_back(major);
#else
  for (const char* lib : {"lib", "lib64"}) {
    failed.clear();
    for (fs::directory_iterator it(home / lib, failed), end; !failed && it != end; it.increment(failed)) {
      const std::string name = TextOf(it->path().filename());
      int minor = MinorOf(name, "python" + major, ".zip");
      if (minor < 0 && name.rfind("python" + major + ".", 0) == 0 && HoldsEncodings(it->path())) {
        minor = MinorOf(name, "python" + major + ".", "");
      }
      if (minor >= 0) AddOnce(versions, Version(minor));
    }
  }
#endif
  return versions;
}

// Where the standard library of the built-for version would be, for messages.
std::string LookedFor(const fs::path& home) {
  const std::string digits = std::to_string(kMajor) + std::to_string(kMinor);
#if defined(_WIN32)
  return TextOf(home / "Lib" / "encodings" / "__init__.py") + " or " + TextOf(home / ("python" + digits + ".zip"));
#else
  return TextOf(home / "lib" / ("python" + BuiltForVersion()) / "encodings" / "__init__.py") + " or " +
         TextOf(home / "lib" / ("python" + digits + ".zip"));
#endif
}

// The interpreter's executables in an installation's folder or a virtual environment's.
std::vector<fs::path> ExecutableCandidates(const fs::path& folder, bool environment) {
#if defined(_WIN32)
  return {environment ? folder / "Scripts" / "python.exe" : folder / "python.exe"};
#else
  (void)environment;
  const fs::path bin = folder / "bin";
  return {bin / ("python" + BuiltForVersion()), bin / ("python" + std::to_string(kMajor)), bin / "python"};
#endif
}

std::string FindExecutable(const fs::path& folder, bool environment) {
  for (const fs::path& candidate : ExecutableCandidates(folder, environment)) {
    if (IsFile(candidate)) return TextOf(candidate);
  }
  return {};
}

std::string CandidatesText(const std::vector<fs::path>& candidates) {
  std::string text;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == candidates.size() ? " or " : ", ") + TextOf(candidates[i]);
  }
  return text;
}

// The site-packages folder an installation's prefix or a virtual environment holds itself.
fs::path OwnSitePackages(const fs::path& prefix) {
#if defined(_WIN32)
  return prefix / "Lib" / "site-packages";
#else
  return prefix / "lib" / ("python" + BuiltForVersion()) / "site-packages";
#endif
}

// The folder that holds an installation's standard library among the candidates, or empty.
fs::path FirstWithStandardLibrary(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    if (!candidate.empty() && !StandardLibraries(candidate).empty()) return candidate;
  }
  return {};
}

// The folder an installation's executable conventionally lives in is the home itself on
// Windows (python.exe) and its bin/ elsewhere.
fs::path ConventionalHomeOf(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
#if defined(_WIN32)
  return folder;
#else
  return folder.filename() == "bin" ? folder.parent_path() : folder;
#endif
}

// The key = value lines of a pyvenv.cfg, keys in lower case, as CPython reads them.
std::string EnvironmentValue(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    if (Lower(Trimmed(std::string_view(line).substr(0, equals))) == key) {
      return Trimmed(std::string_view(line).substr(equals + 1));
    }
  }
  return {};
}

std::string JoinVersions(const std::vector<std::string>& versions) {
  std::string text;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    text += (i == 0 ? "" : i + 1 == versions.size() ? " and " : ", ") + versions[i];
  }
  return text;
}

constexpr const char* kStartFailed = "Error: Py_InitializeFromConfig failed.";

// The home's standard library must be the one of the version this library is built for.
bool CheckVersion(Interpreter& r, const fs::path& home, const std::string& named_by) {
  r.versions = StandardLibraries(home);
  if (r.versions.empty()) {
    r.error = kStartFailed;
    r.detail = "The Python home '" + TextOf(home) + "'" + named_by + " holds no standard library for Python " +
               BuiltForVersion() + " (looked for " + LookedFor(home) + ").";
    return false;
  }
  for (const std::string& version : r.versions) {
    if (version == BuiltForVersion() || version == std::to_string(kMajor)) return true;
  }
  r.error = "Error: this Tarn is built for Python " + BuiltForVersion() + "; '" + r.python_path + "' holds Python " +
            JoinVersions(r.versions) + ".";
  r.detail = "The Python home '" + TextOf(home) + "'" + named_by + " holds the standard library of Python " +
             JoinVersions(r.versions) + ", not of Python " + BuiltForVersion() + " (looked for " + LookedFor(home) + ").";
  return false;
}

void AddInstallationFolders(Interpreter& r, const fs::path& home) {
#if defined(_WIN32)
  // A self-contained installation keeps the DLLs of its packages (NumPy's BLAS, say) here;
  // Windows finds them only in folders added to the DLL search.
  for (const fs::path& folder : {home / "Library" / "bin", home / "DLLs"}) {
    if (IsDirectory(folder)) r.dll_directories.push_back(TextOf(folder));
  }
#else
  (void)r;
  (void)home;
#endif
}

Interpreter FromEnvironment(Interpreter r, const fs::path& environment, const fs::path& given_executable) {
  const fs::path file = environment / kEnvironmentFile;
  r.environment = TextOf(environment);
  // Missing, the key means true, as the site module reads it.
  const std::string system_site = Lower(EnvironmentValue(file, "include-system-site-packages"));
  r.system_site_packages = system_site.empty() || system_site == "true";
  const std::string home_value = EnvironmentValue(file, "home");
  if (home_value.empty()) {
    r.error = kStartFailed;
    r.detail = "The virtual environment '" + TextOf(environment) + "' names no home in " + TextOf(file) +
               ", so it has no installation to start from.";
    return r;
  }
  // "home" is the folder of the base interpreter: the installation itself on Windows, its bin/
  // elsewhere.
  const fs::path named = Clean(home_value);
  fs::path home = FirstWithStandardLibrary({named, named.parent_path()});
  if (home.empty()) home = ConventionalHomeOf(named / "python");
  r.home = TextOf(home);
  if (!CheckVersion(r, home, " that " + TextOf(file) + " names")) return r;

  if (!given_executable.empty()) {
    r.executable = TextOf(given_executable);
  } else {
    r.executable = FindExecutable(environment, true);
    if (r.executable.empty()) {
      r.error = kStartFailed;
      r.detail = "The virtual environment '" + TextOf(environment) + "' holds no interpreter (looked for " +
                 CandidatesText(ExecutableCandidates(environment, true)) + "), which makes it the interpreter's prefix.";
      return r;
    }
  }
  const std::string base = EnvironmentValue(file, "executable");
  r.base_executable = !base.empty() && IsFile(Clean(base)) ? TextOf(Clean(base)) : FindExecutable(home, false);
  if (IsDirectory(OwnSitePackages(environment))) r.site_packages.push_back(TextOf(OwnSitePackages(environment)));
  AddInstallationFolders(r, home);
  return r;
}

Interpreter FromInstallation(Interpreter r, const fs::path& home, const fs::path& given_executable) {
  r.home = TextOf(home);
  if (!CheckVersion(r, home, "")) return r;
  r.executable = given_executable.empty() ? FindExecutable(home, false) : TextOf(given_executable);
  r.base_executable = r.executable;
  // A self-contained installation's packages lie in its own site-packages, which a system's
  // patched site module (Debian's, say) does not add for a prefix other than its own.
  if (IsDirectory(OwnSitePackages(home))) r.site_packages.push_back(TextOf(OwnSitePackages(home)));
  AddInstallationFolders(r, home);
  return r;
}

std::string Quoted(const std::string& path) {
  return path.find_first_of(" \t&()'") == std::string::npos ? path : "\"" + path + "\"";
}

}  // namespace

std::string BuiltForVersion() { return Version(kMinor); }

std::string LibraryName() { return "python" + std::to_string(kMajor) + std::to_string(kMinor) + ".dll"; }

namespace {
std::string LibraryFix() {
  return "Set \"python_path\" to a Python " + BuiltForVersion() +
         " installation for Windows (x86-64), a virtual environment made from one, or a conda-style prefix: the "
         "folder that holds " +
         LibraryName() + ".";
}
}  // namespace

std::string LibraryMissingMessage(const std::string& home, const std::string& reason) {
  return "Error: Could not load " + LibraryName() + " from the Python home '" + home + "': " + reason +
         ". Tarn loads Python's DLL from the configured installation only, never from PATH. " + LibraryFix();
}

std::string MissingExportMessage(const std::string& file, const std::string& name) {
  return "Error: " + file + " has no '" + name + "', which Tarn needs from Python " + BuiltForVersion() +
         ": it is not the DLL of a CPython " + BuiltForVersion() + " for Windows (x86-64). " + LibraryFix();
}

Interpreter Resolve(const std::string& python_path) {
  Interpreter r;
  r.python_path = python_path;
  const fs::path given = Clean(python_path);

  if (IsFile(given)) {
    // An interpreter's executable: a virtual environment's when pyvenv.cfg lies beside it or one
    // folder up (bin/ or Scripts\), as CPython looks for it; otherwise an installation's.
    const fs::path folder = given.parent_path();
    for (const fs::path& environment : {folder, folder.parent_path()}) {
      if (IsFile(environment / kEnvironmentFile)) return FromEnvironment(std::move(r), environment, given);
    }
    std::vector<fs::path> homes{folder, folder.parent_path()};
    // An executable linked from elsewhere (/usr/local/bin/python3 -> /opt/python/bin/python3.14).
    std::error_code failed;
    const fs::path real = fs::canonical(given, failed);
    if (!failed && real != given) {
      homes.push_back(real.parent_path());
      homes.push_back(real.parent_path().parent_path());
    }
    fs::path home = FirstWithStandardLibrary(homes);
    return FromInstallation(std::move(r), home.empty() ? ConventionalHomeOf(given) : home, given);
  }
  if (IsFile(given / kEnvironmentFile)) return FromEnvironment(std::move(r), given, {});
  return FromInstallation(std::move(r), given, {});
}

std::string InstallCommand(const std::string& package, const std::string& base_prefix, const std::string& prefix,
                           const std::string& executable) {
  const fs::path own = PathOf(prefix.empty() ? base_prefix : prefix);
  if (IsDirectory(own / "conda-meta")) return "conda install --prefix " + Quoted(TextOf(own)) + " " + package;
  std::string text = (executable.empty() ? std::string("python") : Quoted(executable)) + " -m pip install " + package;
#if defined(_WIN32)
  const fs::path marker = own / "Lib" / "EXTERNALLY-MANAGED";
#else
  const fs::path marker = own / "lib" / ("python" + BuiltForVersion()) / "EXTERNALLY-MANAGED";
#endif
  if (IsFile(marker)) {
    const std::string name = package == "numpy" ? std::string("NumPy") : package;
    text += " (pip refuses: the system's package manager manages this Python; install its " + name +
            " package, or point \"python_path\" at a virtual environment that holds " + name + ")";
  }
  return text;
}

std::string NumpyMissingMessage(const std::string& base_prefix, const std::string& prefix,
                                const std::string& executable, const std::string& sys_path) {
  std::string text = "PyImport_ImportModule('numpy') failed. Check if NumPy is installed: Python home '" + base_prefix + "'";
  if (!prefix.empty() && prefix != base_prefix) text += ", environment '" + prefix + "'";
  return text + ", sys.path " + sys_path + ". To install NumPy for this interpreter: " +
         InstallCommand("numpy", base_prefix, prefix, executable);
}

}  // namespace PythonHome
