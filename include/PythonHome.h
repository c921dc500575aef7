// What "python_path" may name and how it becomes the embedded interpreter's configuration:
// an installation's folder or its executable, a virtual environment's folder or its executable,
// a self-contained (conda-style) prefix. Plain file-system rules without Python itself, so that
// the library and tarn-host check decide alike and report the same texts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace PythonHome {

// Paths are UTF-8 text on every system: converted as such, never through the ANSI code page
// that a narrow path means on Windows.
std::filesystem::path PathOf(const std::string& utf8);
std::string TextOf(const std::filesystem::path& path);

// The Python version this library is built for ("3.14").
std::string BuiltForVersion();

// How the interpreter starts from one "python_path".
struct Interpreter {
  std::string python_path;  // as configured

  // The installation that supplies the standard library: the interpreter's home
  // (sys.base_prefix). For a virtual environment, the installation its pyvenv.cfg names.
  std::string home;
  // The virtual environment's folder (sys.prefix); empty for an installation.
  std::string environment;
  bool system_site_packages = true;  // a virtual environment's include-system-site-packages
  // sys.executable: the interpreter given, or the one the installation or environment holds;
  // empty when it holds none (sys.executable is then empty, never the host's program).
  std::string executable;
  // The installation's own interpreter (sys._base_executable); empty when it holds none.
  std::string base_executable;
  // The Python versions whose standard library the home holds ("3.14"; "3" where the layout
  // does not tell the version).
  std::vector<std::string> versions;
  // Folders whose packages the interpreter must see, added as site directories (with their
  // .pth files) when they are not on sys.path already: the environment's or the prefix's
  // own site-packages.
  std::vector<std::string> site_packages;
  // Windows: folders of the installation's DLLs (Library\bin, DLLs), added with
  // os.add_dll_directory before NumPy is imported.
  std::vector<std::string> dll_directories;

  // Empty when the interpreter can start from here; otherwise the message reported to GoldSim,
  // and, where that message is terse, the line written before it that says what was looked for.
  std::string error;
  std::string detail;

  bool usable() const { return error.empty(); }
};

// Applies the rules to one "python_path". Looks at files only; never fails otherwise.
Interpreter Resolve(const std::string& python_path);

// The command that installs `package` for the interpreter whose sys.base_prefix, sys.prefix and
// sys.executable are given: conda's for a conda environment, else pip's, with a note where the
// system's package manager keeps pip from installing.
std::string InstallCommand(const std::string& package, const std::string& base_prefix, const std::string& prefix,
                           const std::string& executable);

// Windows: the DLL of the Python this library is built for ("python314.dll"), which the library
// loads from the home itself.
std::string LibraryName();

// The message for a home from which the Python DLL cannot be loaded, with the system's reason.
std::string LibraryMissingMessage(const std::string& home, const std::string& reason);

// The message for a Python DLL at `file` that lacks `name`, which the library imports.
std::string MissingExportMessage(const std::string& file, const std::string& name);

// The message for a failed import of NumPy in the interpreter whose sys.base_prefix, sys.prefix,
// sys.executable and repr(sys.path) are given: it names the Python, where it looked, and the
// command that installs NumPy for that interpreter.
std::string NumpyMissingMessage(const std::string& base_prefix, const std::string& prefix,
                                const std::string& executable, const std::string& sys_path);

}  // namespace PythonHome
