#include "TarnModule.h"

#include "Logger.h"
#include "PyRef.h"
#include "ScriptOutput.h"

namespace TarnModule {

namespace {

std::optional<std::string> g_pending_error_message;
PyObject* g_module = nullptr;  // this library's module object, kept for the process's life
PyObject* g_module_key = nullptr;

// tarn.log(message, level=2)
PyObject* Log(PyObject*, PyObject* args) {
  const char* message = nullptr;
  int level = LOG_INFO;
  if (!PyArg_ParseTuple(args, "s|i", &message, &level)) return nullptr;
  switch (level) {
    case LOG_ERROR: LogError(message); break;
    case LOG_WARNING: LogWarning(message); break;
    case LOG_DEBUG: LogDebug(message); break;
    default: LogInfo(message); break;
  }
  Py_RETURN_NONE;
}

// tarn.error(message): logs it, keeps it for the calculation cycle and raises RuntimeError.
PyObject* Error(PyObject*, PyObject* args) {
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "s", &message)) return nullptr;
  LogError(message);
  try {
    if (g_pending_error_message) {
      *g_pending_error_message = message;
    } else {
      g_pending_error_message.emplace(message);
    }
  } catch (...) {
    return PyErr_NoMemory();
  }
  LogDebug("tarn.error() called, message stored: ", message);
  PyErr_SetString(PyExc_RuntimeError, message);
  return nullptr;
}

PyMethodDef g_methods[] = {
    {"log", Log, METH_VARARGS, "Write a message to the Tarn log file"},
    {"error", Error, METH_VARARGS, "Signal a fatal error to GoldSim and terminate the simulation"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "tarn",     // m_name
    nullptr,    // m_doc
    -1,         // m_size
    g_methods,  // m_methods
    nullptr,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

}  // namespace

// The module with its functions and the level constants that tarn.log takes.
PyObject* Create() {
  PyRef module(PyModule_Create2(&g_definition, PYTHON_API_VERSION));
  if (!module) return nullptr;
  static constexpr struct {
    const char* name;
    LogLevel level;
  } kLevels[] = {{"ERROR", LOG_ERROR}, {"WARNING", LOG_WARNING}, {"INFO", LOG_INFO}, {"DEBUG", LOG_DEBUG}};
  for (const auto& level : kLevels) {
    if (PyModule_AddIntConstant(module.get(), level.name, level.level) < 0) return nullptr;
  }
  return module.release();
}

PyObject* Get() {
  if (!g_module) g_module = Create();
  return g_module;
}

namespace {

// Counts the copies of this library that use the interpreter: one counter for the whole process,
// published in sys by the first copy, found there by the others.
int* g_copies = nullptr;
int g_own_copies = 0;
constexpr const char* kCopiesName = "tarn.library_copies";

void RegisterCopy() {
  if (g_copies) return;
  PyObject* published = PySys_GetObject("_tarn_library_copies");  // borrowed
  if (published && PyCapsule_IsValid(published, kCopiesName)) {
    g_copies = static_cast<int*>(PyCapsule_GetPointer(published, kCopiesName));
  } else {
    g_copies = &g_own_copies;
    PyRef capsule(PyCapsule_New(g_copies, kCopiesName, nullptr));
    if (!capsule || PySys_SetObject("_tarn_library_copies", capsule.get()) < 0) PyErr_Clear();
  }
  ++*g_copies;
}

}  // namespace

void Activate() {
  RegisterCopy();
  PyObject* module = Get();
  if (!module) {
    PyErr_Clear();
    return;
  }
  if (!g_module_key) g_module_key = PyUnicode_InternFromString("tarn");
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  if (!g_module_key || !modules) {
    PyErr_Clear();
    return;
  }
  if (PyDict_GetItemWithError(modules, g_module_key) != module && PyDict_SetItem(modules, g_module_key, module) < 0) {
    PyErr_Clear();
  }
  if (PyErr_Occurred()) PyErr_Clear();
}

void ActivateForCall() {
  if (!g_copies || *g_copies > 1) {
    Activate();
    ScriptOutput::Activate();  // and this copy's streams, so that what the script prints reaches this copy's log
  }
}

std::optional<std::string>& PendingErrorMessage() { return g_pending_error_message; }

}  // namespace TarnModule
