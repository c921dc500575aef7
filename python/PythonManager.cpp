#include "PythonManager.h"

#include <Python.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Config.h"
#include "DictKeys.h"
#include "Hints.h"
#include "InterpreterEntry.h"
#include "InterpreterLock.h"
#include "Logger.h"
#include "NoDestructor.h"
#include "NumpyApi.h"
#include "Platform.h"
#include "PythonError.h"
#include "PythonHome.h"
#include "PythonState.h"
#include "RunRecord.h"
#include "ScriptOutput.h"
#include "ScriptWorld.h"
#include "Settings.h"
#include "TarnModule.h"

namespace PythonManager {

namespace {
// Never destroyed: releasing them at process exit could run Python code on a dying process.
NoDestructor<PyRef> g_script_module;
NoDestructor<PyRef> g_script_function;
// A Cleanup has ended a run since the last Initialize.
bool g_cleaned_up = false;
// "cleanup_thread_timeout_ms", as the last Initialize read it.
std::int64_t g_thread_timeout_ms = Settings::kDefaultCleanupThreadTimeoutMs;
}  // namespace

PyRef& script_module = *g_script_module;
PyRef& script_function = *g_script_function;


namespace {

// True when some library in this process has already put "tarn" into CPython's table of
// built-in modules (a second copy of this library, say). The table can be extended only once
// per process and never after a start was attempted.
bool TarnModuleRegistered() {
  for (const _inittab* entry = PyImport_Inittab; entry && entry->name; ++entry) {
    if (std::strcmp(entry->name, "tarn") == 0) return true;
  }
  return false;
}

// Releases PyConfig on every path out of the start-up.
struct PyConfigGuard {
  PyConfig config;
  PyConfigGuard() { PyConfig_InitPythonConfig(&config); }
  ~PyConfigGuard() { PyConfig_Clear(&config); }
  PyConfigGuard(const PyConfigGuard&) = delete;
  PyConfigGuard& operator=(const PyConfigGuard&) = delete;
};

bool Fail(std::string& error_message, std::string text) {
  error_message = std::move(text);
  LogError(error_message);
  return false;
}

// A path for the interpreter's configuration. Windows takes it as UTF-16 (the library's paths are
// UTF-8, not the ANSI code page a byte string would be decoded with); elsewhere as the bytes of
// the file system's encoding.
bool SetConfigText(PyConfig& config, wchar_t** field, const std::string& text) {
#if defined(_WIN32)
  return !PyStatus_Exception(PyConfig_SetString(&config, field, Platform::Wide(text).c_str()));
#else
  return !PyStatus_Exception(PyConfig_SetBytesString(&config, field, text.c_str()));
#endif
}

// What the start-up leaves to be done in the running interpreter: the executable when the
// installation holds none, and the installation's own site-packages and DLL folders.
bool CompleteEnvironment(const PythonHome::Interpreter& interpreter, std::string& error_message) {
  bool ok = true;
  if (interpreter.executable.empty()) {
    // Never the host's own program: subprocess and multiprocessing would start it.
    PyRef empty(PyUnicode_FromString(""));
    ok = empty && PySys_SetObject("executable", empty.get()) == 0 && PySys_SetObject("_base_executable", empty.get()) == 0;
  }
  if (ok && !interpreter.dll_directories.empty()) {
    PyRef os(PyImport_ImportModule("os"));
    for (const std::string& folder : interpreter.dll_directories) {
      // The handle is dropped on purpose: the folder stays in the search until the process ends.
      PyRef added(os ? PyObject_CallMethod(os.get(), "add_dll_directory", "s", folder.c_str()) : nullptr);
      ok = ok && added;
      LogDebug("Added the DLL folder ", folder);
    }
  }
  if (ok && !interpreter.site_packages.empty()) {
    PyRef site(PyImport_ImportModule("site"));
    PyObject* path = PySys_GetObject("path");  // borrowed
    ok = site && path;
    for (const std::string& folder : interpreter.site_packages) {
      if (!ok) break;
      PyRef text(PyUnicode_DecodeFSDefault(folder.c_str()));
      const int present = text ? PySequence_Contains(path, text.get()) : -1;
      if (present == 0) {
        PyRef added(PyObject_CallMethod(site.get(), "addsitedir", "O", text.get()));
        ok = static_cast<bool>(added);
        LogDebug("Added the site folder ", folder);
      }
      ok = ok && present >= 0;
    }
  }
  if (!ok) {
    ReportPythonException();
    return Fail(error_message, "Error: Could not prepare the Python environment '" + interpreter.python_path + "'.");
  }
  return true;
}

// Steps that start the interpreter itself: configuration, home, the tarn module, start.
bool StartInterpreter(std::string& error_message) {
  LogInfo("Python interpreter is not initialized. Initializing now...");
  PyConfigGuard guard;
  std::string python_path, missing;
  if (!Settings::PythonPath(Config(), python_path, missing)) return Fail(error_message, missing);
  LogDebug("Using python_path from config: ", python_path);

  // Checked before the start: a home without a usable standard library would leave CPython half
  // started, and a half-started runtime can be neither started again nor extended by another copy.
  const PythonHome::Interpreter interpreter = PythonHome::Resolve(python_path);
  if (!interpreter.usable()) {
    if (!interpreter.detail.empty()) LogError(interpreter.detail);
    return Fail(error_message, interpreter.error);
  }
  LogDebug("Python home: ", interpreter.home);
  if (!interpreter.environment.empty()) {
    LogDebug("Virtual environment: ", interpreter.environment,
             interpreter.system_site_packages ? " (with" : " (without", " the system's site-packages)");
  }
  LogDebug("Python executable: ", interpreter.executable.empty() ? "(none in this installation)" : interpreter.executable);
  if (!SetConfigText(guard.config, &guard.config.home, interpreter.home) ||
      (!interpreter.executable.empty() &&
       !SetConfigText(guard.config, &guard.config.executable, interpreter.executable)) ||
      (!interpreter.base_executable.empty() &&
       !SetConfigText(guard.config, &guard.config.base_executable, interpreter.base_executable))) {
    return Fail(error_message, "Error: Failed to set Python Home from config path.");
  }

  if (!TarnModuleRegistered()) {
    // CPython keeps the creation function's address for good; the library is pinned already.
    if (PyImport_AppendInittab("tarn", &TarnModule::Create) == -1) {
      return Fail(error_message, "Error: Failed to register tarn module with Python.");
    }
  }

  // Extension modules (NumPy's) look CPython's symbols up globally.
  Platform::ExposeSymbolsGlobally(reinterpret_cast<const void*>(&Py_IsInitialized));
  PyStatus status = Py_InitializeFromConfig(&guard.config);
  if (PyStatus_Exception(status)) return Fail(error_message, "Error: Py_InitializeFromConfig failed.");
  return CompleteEnvironment(interpreter, error_message);
}

// The text of a sys attribute, empty when it is missing or not a string.
std::string SysText(const char* name) {
  PyObject* value = PySys_GetObject(name);  // borrowed
  const char* utf8 = value && PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
  if (!utf8) PyErr_Clear();
  return utf8 ? utf8 : "";
}

std::string SysPathText() {
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyRef text(path ? PyObject_Repr(path) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) PyErr_Clear();
  return utf8 ? utf8 : "(unknown)";
}

bool ImportNumpy(std::string& error_message) {
  if (NumpyApi::IsReady()) return true;
  LogDebug("Initializing NumPy C-API...");
  PyRef numpy(PyImport_ImportModule("numpy"));
  if (!numpy) {
    PyRef failure = TakePythonException();
    Fail(error_message, PythonHome::NumpyMissingMessage(SysText("base_prefix"), SysText("prefix"), SysText("executable"),
                                                        SysPathText()));
    ReportPythonException(std::move(failure));
    return false;
  }
  numpy.reset();
  if (!NumpyApi::Ensure()) {
    Fail(error_message, "Error: Could not initialize NumPy C-API.");
    ReportPythonException();
    return false;
  }
  LogDebug("NumPy C-API initialized successfully.");
  return true;
}

bool AddCurrentDirectory(std::string& error_message) {
  LogDebug("Adding current directory to Python sys.path...");
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyRef dot(PyUnicode_FromString("."));
  int present = (path && dot && PyList_Check(path)) ? PySequence_Contains(path, dot.get()) : -1;
  if (present < 0 || (present == 0 && PyList_Append(path, dot.get()) < 0)) {
    ReportPythonException();
    return Fail(error_message, "Error: Could not add the current directory to sys.path.");
  }
  LogDebug(present ? "Current directory is already on the path." : "Current directory added to path.");
  return true;
}

// The names of the module's own functions (and other callables), for "did you mean".
std::vector<std::string> FunctionNames(PyObject* module) {
  std::vector<std::string> names;
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject *key, *value;
  Py_ssize_t at = 0;
  while (dict && PyDict_Next(dict, &at, &key, &value)) {
    const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (!name) {
      PyErr_Clear();
      continue;
    }
    if (name[0] != '_' && PyCallable_Check(value)) names.emplace_back(name);
  }
  return names;
}

// A text attribute of a Python object, empty when it is missing or not text.
std::string TextAttribute(PyObject* object, const char* name) {
  PyRef value(PyObject_GetAttrString(object, name));
  const char* utf8 = value && PyUnicode_Check(value.get()) ? PyUnicode_AsUTF8(value.get()) : nullptr;
  if (!utf8) PyErr_Clear();
  return utf8 ? utf8 : "";
}

std::string CurrentFolder() {
  std::error_code failed;
  const std::filesystem::path folder = std::filesystem::current_path(failed);
  return failed ? std::string("(unknown)") : PythonHome::TextOf(folder);
}

// Drops the traceback's leading frames of the import machinery ("<frozen importlib._bootstrap>"),
// which say nothing about the script.
void DropImportFrames(PyObject* exception) {
  PyRef traceback(PyException_GetTraceback(exception));
  while (traceback && traceback.get() != Py_None) {
    PyRef frame(PyObject_GetAttrString(traceback.get(), "tb_frame"));
    PyRef code(frame ? PyObject_GetAttrString(frame.get(), "f_code") : nullptr);
    const std::string file = code ? TextAttribute(code.get(), "co_filename") : "";
    if (file.rfind("<frozen ", 0) != 0) break;
    traceback.reset(PyObject_GetAttrString(traceback.get(), "tb_next"));
  }
  PyErr_Clear();
  PyException_SetTraceback(exception, traceback ? traceback.get() : Py_None);
}

// What the script's failed import most likely means, in the modeller's words; empty when it is
// an error of the script's own code, which the exception's line says.
std::string ImportFailure(PyObject* exception, const std::string& module_name, const std::string& script_path) {
  if (!exception) return {};
  DropImportFrames(exception);
  if (PyErr_GivenExceptionMatches(exception, PyExc_SyntaxError)) {
    PyRef line(PyObject_GetAttrString(exception, "lineno"));
    const long number = line && PyLong_Check(line.get()) ? PyLong_AsLong(line.get()) : -1;
    PyErr_Clear();
    std::string file = TextAttribute(exception, "filename");
    if (file.empty()) file = script_path;
    return Hints::SyntaxErrorAt(file, number);
  }
  if (!PyErr_GivenExceptionMatches(exception, PyExc_ModuleNotFoundError)) return {};
  const std::string missing = TextAttribute(exception, "name");
  if (missing.empty()) return {};
  if (missing != module_name) {
    std::string python_path, ignored;
    Settings::PythonPath(Config(), python_path, ignored);
    const std::string base_prefix = SysText("base_prefix"), prefix = SysText("prefix"), program = SysText("executable");
    return Hints::MissingPackage(missing, python_path, [&](const std::string& package) {
      return PythonHome::InstallCommand(package, base_prefix, prefix, program);
    });
  }
  // The script itself was not found.
  std::error_code failed;
  std::string library;
  if (Platform::GetLibraryPath(library)) {
    const std::filesystem::path beside = PythonHome::PathOf(library).parent_path() / PythonHome::PathOf(script_path);
    if (std::filesystem::exists(beside, failed) && !std::filesystem::exists(PythonHome::PathOf(script_path), failed)) {
      return Hints::ScriptBesideLibrary(PythonHome::TextOf(beside), CurrentFolder());
    }
  }
  return Hints::ScriptNowhere(script_path, module_name, CurrentFolder());
}

// When the module imported by the script's name is not the script in the current folder (a
// standard module named like it, say), the message that says so; else empty.
std::string ShadowingFile(PyObject* module, const std::string& module_name, const std::string& script_path) {
  const std::string imported = TextAttribute(module, "__file__");
  std::error_code failed;
  if (imported.empty() || std::filesystem::equivalent(PythonHome::PathOf(imported), PythonHome::PathOf(script_path), failed)) return {};
  return Hints::ShadowedScript(module_name, imported,
                               PythonHome::TextOf(std::filesystem::absolute(PythonHome::PathOf(script_path), failed)));
}

// Where Python's DLL is loaded by this library (Windows): from the home that "python_path"
// names, and bound, before anything of Python is called.
bool LoadPythonLibrary(std::string& error_message) {
  std::string python_path, no_key;
  if (!Settings::PythonPath(Config(), python_path, no_key)) return Fail(error_message, no_key);
  const PythonHome::Interpreter interpreter = PythonHome::Resolve(python_path);
  if (!interpreter.usable()) {
    if (!interpreter.detail.empty()) LogError(interpreter.detail);
    return Fail(error_message, interpreter.error);
  }
  LogDebug("Loading ", Platform::PythonLibraryName(), " from ", interpreter.home);
  std::string file, reason, missing;
  if (!Platform::LoadPython(interpreter.home, file, reason, missing)) {
    return Fail(error_message, missing.empty() ? PythonHome::LibraryMissingMessage(interpreter.home, reason)
                                               : PythonHome::MissingExportMessage(file, missing));
  }
  LogDebug("Loaded ", Platform::PythonLibraryName(), " and bound its imports.");
  return true;
}

// What this library still needs once an interpreter runs, whoever started it.
bool PrepareScript(std::string& error_message) {
  // The interpreter holds pointers into this library from here on (its tarn module's functions);
  // the library has been pinned since its first call.
  if (!ImportNumpy(error_message) || !DictKeys::Make(error_message)) return false;
  // This copy's tarn module is the one the world keeps in sys.modules from its start.
  TarnModule::Activate();
  // Joined before "." is added, so that the end of the run takes it off sys.path again.
  if (!ScriptWorld::Join(g_thread_timeout_ms)) {
    return Fail(error_message, "Error: Could not restore the Python environment for the script's run.");
  }
  return AddCurrentDirectory(error_message) && LoadScriptFunction(error_message);
}

}  // namespace

bool Initialize(std::string& error_message) {
  InterpreterEntry entry;
  Logger::Write(LOG_INFO, "--- Initializing Python Manager ---");
  if (ConfigIsEmpty(Config())) {
    error_message = LoadConfig();
    if (!error_message.empty()) return false;  // the fatal line of this call says why
    LogInfo("Config read successfully.");
    // What tarn-host check warns about, once per configuration, for a modeller who sees only the log.
    for (const std::string& warning : Hints::ConfigWarnings(Config())) LogWarning(warning);
  }
  if (!LogSettingsFault().empty()) return Fail(error_message, LogSettingsFault());
  if (g_cleaned_up) {
    g_cleaned_up = false;
    // GoldSim sized its arrays from the configuration read at load, so a new one cannot be
    // taken up while the library stays loaded.
    if (ConfigFileChanged()) {
      LogWarning("The configuration file ", GetConfigFilePath(),
                 " has changed since it was read. The running configuration is the one read when the library "
                 "was loaded, because GoldSim sized its arrays from it; restart GoldSim to use the new one (the "
                 "library stays loaded in GoldSim's process until that ends).");
    }
  }
  InterpreterLock::SetReleaseBetweenCalls(Settings::ReleaseGilBetweenCalls(Config()));
  std::string fault;
  if (!Settings::CleanupThreadTimeoutMs(Config(), g_thread_timeout_ms, fault)) return Fail(error_message, fault);

  if (!Platform::PythonLoaded()) {
    if (!LoadPythonLibrary(error_message)) return false;
    entry.Enter();  // an interpreter another copy of this library started in this process
  }
  bool ok = true;
  if (Py_IsInitialized()) {
    LogInfo("Python interpreter is already initialized.");
    if (entry.Refused()) return Fail(error_message, kWrongThreadMessage);
    // Running, but without a function of ours: after a cleanup, after a failed load, or
    // started by another copy of this library.
    if (!script_function) ok = PrepareScript(error_message);
  } else {
    ok = StartInterpreter(error_message);
    if (ok) entry.Enter();  // the interpreter this call has just started
    ok = ok && PrepareScript(error_message);
  }
  if (!ok) return false;
  Logger::Write(LOG_INFO, "--- Python Manager initialization successful ---");
  return true;
}

bool LoadScriptFunction(std::string& error_message) {
  std::string script_path = Settings::ScriptPath(Config());
  std::string function_name = Settings::FunctionName(Config());
  LogDebug("Script path from config: ", script_path);
  LogDebug("Function name from config: ", function_name);

  std::string module_name = Settings::ModuleName(script_path);
  LogDebug("Attempting to import Python module: ", module_name);

  ScriptOutput::Install(Settings::EchoOutput(Config()));
  if (!ScriptWorld::NameScript(module_name)) {
    return Fail(error_message, "Error: Could not prepare the import of the script '" + script_path + "'.");
  }
  PyRef module(PyImport_ImportModule(module_name.c_str()));
  // A tarn.error while the script is imported fails this Initialize, caught or not; it is not
  // left pending for a later call.
  std::optional<std::string>& pending = TarnModule::PendingErrorMessage();
  if (pending && !pending->empty()) {
    std::string message = "Tarn Error: " + *pending;
    pending->clear();
    PyErr_Clear();  // the RuntimeError raised by tarn.error, if the import let it escape
    module.reset();
    ScriptWorld::Forget(module_name);  // so that the next Initialize imports the script again
    return Fail(error_message, message);
  }
  if (!module) {
    PyRef failure = TakePythonException();
    const std::string why = ImportFailure(failure.get(), module_name, script_path);
    std::string exception;
    ReportPythonException(std::move(failure), &exception);
    return Fail(error_message, Hints::ScriptLoadFailure(script_path, why, exception));
  }
  LogDebug("Module imported successfully.");
  const std::string shadowed = ShadowingFile(module.get(), module_name, script_path);
  if (!shadowed.empty()) LogWarning(shadowed + ".");
  LogDebug("Attempting to get function '", function_name, "' from module...");

  PyRef function(PyObject_GetAttrString(module.get(), function_name.c_str()));
  if (!function || !PyCallable_Check(function.get())) {
    PyErr_Clear();
    std::string hint = shadowed.empty() ? Hints::DidYouMean(function_name, FunctionNames(module.get())) : " " + shadowed + ".";
    // Forget the module too, so that a corrected script is read again on the next try.
    ScriptWorld::Forget(module_name);
    return Fail(error_message, Hints::FunctionMissing(function_name, script_path, hint));
  }
  script_module = std::move(module);
  script_function = std::move(function);
  LogDebug("Function found successfully.");
  return true;
}

bool Finalize(std::string& error_message) {
  InterpreterEntry entry;
  LogInfo("--- Finalizing Python Manager ---");
  g_cleaned_up = true;
  if (!Platform::PythonLoaded() || !Py_IsInitialized()) {
    LogInfo("Python interpreter was not initialized. No cleanup needed.");
  } else if (entry.Refused()) {
    Fail(error_message, kWrongThreadMessage);
  } else {
    script_function.reset();
    script_module.reset();
    // The run ends as an interpreter shutdown would end it for the script, which is imported
    // afresh next time. The interpreter itself stays: NumPy cannot be imported into a second
    // interpreter of the same process.
    ScriptWorld::Ending ending = ScriptWorld::Leave(g_thread_timeout_ms);
    CurrentRun().threads_left = ending.threads_left;
    if (!ending.error.empty()) error_message = std::move(ending.error);
    // What the script, its finalizers and its exit callbacks printed, up to here, is in the log.
    ScriptOutput::Uninstall();
    LogInfo("Released the Python script; the interpreter keeps running for the next run.");
  }
  // Last, so that nothing a finalizer stored during the collection survives into the next run.
  TarnModule::PendingErrorMessage().reset();
  // A failed Cleanup sums its run up too, before the fatal line that its caller writes.
  LogRunSummary(CurrentRun());
  if (!error_message.empty()) return false;
  LogInfo("Tarn session finished successfully");
  return true;
}

}  // namespace PythonManager
