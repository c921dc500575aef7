#include "TarnModule.h"

#include "Logger.h"
#include "PyRef.h"
#include "ScriptOutput.h"

namespace TarnModule {

namespace detail {
std::optional<std::string> g_pending_error_message;
}  // namespace detail

namespace {

using detail::g_pending_error_message;

PyObject* g_module = nullptr;  // this library's module object, kept for the process's life
PyObject* g_module_key = nullptr;

// The copy whose call is running, one slot for the whole process: the script may hold any
// copy's module object (two copies sharing one script module hold the first one's), and every
// one of them acts for the copy that called into Python. Made by the first copy; the library is
// pinned, so its address stays valid.
struct ActiveCopy {
  const detail::CopyHooks* hooks;
};
constexpr const char* kActiveCopyName = "tarn.active_copy.1";

void LogForThisCopy(int level, const char* message) {
  switch (level) {
    case LOG_ERROR: LogError(message); break;
    case LOG_WARNING: LogWarning(message); break;
    case LOG_DEBUG: LogDebug(message); break;
    default: LogInfo(message); break;
  }
}

bool ErrorForThisCopy(const char* message) {
  LogError(message);
  try {
    if (g_pending_error_message) {
      *g_pending_error_message = message;
    } else {
      g_pending_error_message.emplace(message);
    }
  } catch (...) {
    return false;
  }
  LogDebug("tarn.error() called, message stored: ", message);
  return true;
}

constexpr detail::CopyHooks kThisCopy = {&LogForThisCopy, &ErrorForThisCopy};
ActiveCopy g_own_slot = {nullptr};  // no call yet
ActiveCopy* g_active = nullptr;  // the process's slot, once this copy has found or made it
bool g_tried_slot = false;

const detail::CopyHooks& Active() { return g_active && g_active->hooks ? *g_active->hooks : kThisCopy; }

// tarn.log(message, level=2)
PyObject* Log(PyObject*, PyObject* args) {
  const char* message = nullptr;
  int level = LOG_INFO;
  if (!PyArg_ParseTuple(args, "s|i", &message, &level)) return nullptr;
  Active().log(level, message);
  Py_RETURN_NONE;
}

// tarn.error(message): logs it, keeps it for the calculation cycle and raises RuntimeError.
PyObject* Error(PyObject*, PyObject* args) {
  const char* message = nullptr;
  if (!PyArg_ParseTuple(args, "s", &message)) return nullptr;
  if (!Active().error(message)) return PyErr_NoMemory();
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

// Finds the process's slot in the interpreter's own dictionary, or publishes this copy's.
void FindActiveSlot() {
  if (g_active) return;
  if (g_tried_slot) return;  // the interpreter's dictionary could not take it: this copy acts alone
  g_tried_slot = true;
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  PyObject* published = shared ? PyDict_GetItemString(shared, kActiveCopyName) : nullptr;  // borrowed
  if (published && PyCapsule_IsValid(published, kActiveCopyName)) {
    g_active = static_cast<ActiveCopy*>(PyCapsule_GetPointer(published, kActiveCopyName));
    return;
  }
  PyRef capsule(PyCapsule_New(&g_own_slot, kActiveCopyName, nullptr));
  if (shared && capsule && PyDict_SetItemString(shared, kActiveCopyName, capsule.get()) == 0) g_active = &g_own_slot;
  if (PyErr_Occurred()) PyErr_Clear();
}

}  // namespace

void Activate() {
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

namespace detail {

const CopyHooks* const* g_active_hooks = nullptr;
const CopyHooks* const g_this_copy = &kThisCopy;

void ActivateThisCopy() {
  FindActiveSlot();
  if (g_active) g_active_hooks = &g_active->hooks;
  if (g_active && g_active->hooks == &kThisCopy) return;
  if (g_active) g_active->hooks = &kThisCopy;
  Activate();
  ScriptOutput::Activate();  // and this copy's streams, so that what the script prints reaches this copy's log
}

}  // namespace detail


}  // namespace TarnModule
