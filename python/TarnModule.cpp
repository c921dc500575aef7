#include "TarnModule.h"

#include <string>
#include <string_view>

#include "Logger.h"
#include "PyRef.h"
#include "PythonError.h"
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
// pinned, so its address stays valid. The name carries the hooks' form.
struct ActiveCopy {
  const detail::CopyHooks* hooks;
};
constexpr const char* kActiveCopyName = "tarn.active_copy.2";

LogLevel LevelOf(int level) {
  switch (level) {
    case LOG_ERROR: return LOG_ERROR;
    case LOG_WARNING: return LOG_WARNING;
    case LOG_DEBUG: return LOG_DEBUG;
    default: return LOG_INFO;
  }
}

void LogForThisCopy(int level, const char* message, std::size_t size) {
  const std::string_view text(message, size);
  switch (LevelOf(level)) {
    case LOG_ERROR: LogError(text); break;
    case LOG_WARNING: LogWarning(text); break;
    case LOG_DEBUG: LogDebug(text); break;
    default: LogInfo(text); break;
  }
}

// The message is written once in full (up to the entry's cut); the lines that repeat it later,
// the call's failure among them, quote its start.
bool ErrorForThisCopy(const char* message, std::size_t size) {
  const std::string_view text(message, size);
  LogError(text);
  try {
    std::string excerpt = Logger::Excerpt(text);
    if (g_pending_error_message) {
      *g_pending_error_message = std::move(excerpt);
    } else {
      g_pending_error_message.emplace(std::move(excerpt));
    }
  } catch (...) {
    return false;
  }
  LogDebug("tarn.error() called, message stored: ", *g_pending_error_message);
  return true;
}

constexpr detail::CopyHooks kThisCopy = {&LogForThisCopy, &ErrorForThisCopy};
ActiveCopy g_own_slot = {nullptr};  // no call yet
ActiveCopy* g_active = nullptr;  // the process's slot, once this copy has found or made it
bool g_tried_slot = false;

const detail::CopyHooks& Active() { return g_active && g_active->hooks ? *g_active->hooks : kThisCopy; }

// A message with a NUL character is refused as the "s" format of the argument parser refuses it.
bool NoNul(PyObject* message) {
  const Py_ssize_t at = PyUnicode_FindChar(message, 0, 0, PyUnicode_GET_LENGTH(message), 1);
  if (at == -1) return true;
  if (at >= 0) PyErr_SetString(PyExc_ValueError, "embedded null character");
  return false;
}

// The text of a message as one log entry: UTF-8, with what UTF-8 cannot hold (lone surrogates,
// from undecodable file names) as backslash escapes, and cut to the entry's limit. Holds the
// bytes it points to while it lives. False, with a Python error set, only when out of memory.
class MessageText {
 public:
  bool Take(PyObject* message) {
    if (!NoNul(message)) return false;
    if (!Utf8View(message, text_, bytes_)) return false;
    if (text_.size() > Logger::kMaxEntryBytes) {
      try {
        cut_ = Logger::AsEntry(text_);
      } catch (...) {
        PyErr_NoMemory();
        return false;
      }
      text_ = cut_;
    }
    return true;
  }
  const char* data() const { return text_.data(); }
  std::size_t size() const { return text_.size(); }

 private:
  PyRef bytes_;
  std::string cut_;
  std::string_view text_;
};

// tarn.log(message, level=2): any str is written, whatever characters it holds.
PyObject* Log(PyObject*, PyObject* args) {
  PyObject* message = nullptr;
  int level = LOG_INFO;
  if (!PyArg_ParseTuple(args, "U|i", &message, &level)) return nullptr;
  if (!Logger::Enabled(LevelOf(level))) return NoNul(message) ? Py_NewRef(Py_None) : nullptr;
  MessageText text;
  if (!text.Take(message)) return nullptr;
  Active().log(level, text.data(), text.size());
  Py_RETURN_NONE;
}

// tarn.error(message): logs it, keeps it for the calculation cycle and raises RuntimeError with
// the message as given.
PyObject* Error(PyObject*, PyObject* args) {
  PyObject* message = nullptr;
  if (!PyArg_ParseTuple(args, "U", &message)) return nullptr;
  MessageText text;
  if (!text.Take(message)) return nullptr;
  if (!Active().error(text.data(), text.size())) return PyErr_NoMemory();
  PyErr_SetObject(PyExc_RuntimeError, message);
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
