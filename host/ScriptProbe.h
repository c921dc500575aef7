// tarn-host check's look at the script: it imports the script in a child process of the
// configured Python, with the library's home and search path and in the current folder, and
// tells what the library would meet at Initialize and at the first Calculate. The script's
// module-level code runs, as it does in the library; its function is never called.
#pragma once

#include <string>
#include <vector>

#include "LibrarySettings.h"

struct ScriptProbe {
  bool ran = false;            // the child process reported back
  std::string executable;      // the Python program that was run
  std::string python_version;  // "3.11.2", as that Python reports it
  std::string numpy_version;   // empty when NumPy did not import
  std::string module_file;     // where the module was imported from
  std::string signature;       // "(inflow, demand)", when Python can tell it
  bool function_callable = false;
  bool takes_inputs = false;   // its positional parameters take the configured inputs

  // The message the library would report first, and what its log would say about it.
  std::string rejection;
  std::string rejection_detail;
  std::vector<std::string> warnings;
};

// The Python version the library was built for ("3.11") and the NumPy it was compiled
// against, as this tarn-host was built beside it.
const char* LibraryPythonVersion();
const char* LibraryNumpyVersion();

// The Python program of a "python_path", the sys.executable of the interpreter the library
// starts from it (python/PythonHome), empty when it has none; `looked_for` says where it was
// looked for. And what its environment needs so that it starts from the same home as the
// library's interpreter does.
std::string PythonProgram(const std::string& python_path, std::string& looked_for);
std::vector<std::string> PythonEnvironment(const std::string& python_path);

// Imports the script of an accepted configuration as described above.
ScriptProbe ProbeScript(const LibrarySettings& settings);
