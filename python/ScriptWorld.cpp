// The script's world: what the scripts of this process's library copies have added to the
// running interpreter since the first of them was imported, and its end at Cleanup. The work is
// done by python/script_world.py, embedded at build time.
#include "ScriptWorld.h"

#include <Python.h>

#include <vector>

#include "InterpreterEntry.h"
#include "Logger.h"
#include "NoDestructor.h"
#include "Platform.h"
#include "PyRef.h"
#include "PythonError.h"
#include "ScriptWorldSource.h"
#include "TarnModule.h"

namespace ScriptWorld {

namespace {

// The world module is kept in the interpreter, not in this library, so that every copy of the
// library sharing the interpreter works on one world.
constexpr const char* kWorldKey = "tarn.script_world.2";

struct Functions {
  PyRef join, name_script, leave, forget, process_exit, signalled;
};

// Never destroyed: releasing them at process exit could run Python code on a dying process.
NoDestructor<Functions> g_functions;
// Handed to the next name_script as `previous`, so the world can take back this copy's count on
// the old name. While it is empty, the Python side's `if previous` and `if name` tests skip that
// step.
NoDestructor<std::string> g_script;  // this copy's script module name, once named

Functions& World() { return *g_functions; }

bool g_member = false;              // whether this copy has joined the world
std::int64_t g_thread_timeout = 1000;  // ms, as the last Join was given
long g_exit_process = 0;            // the process that registered the exit handler
PyThreadState* g_library_thread = nullptr;  // the Python state of the thread that calls the library

// True while a tarn.error is pending: a step of the world's end has signalled one.
PyObject* Signalled(PyObject*, PyObject*) {
  const std::optional<std::string>& pending = TarnModule::PendingErrorMessage();
  return PyBool_FromLong(pending && !pending->empty());
}

PyMethodDef g_signalled_def = {"signalled", Signalled, METH_NOARGS, nullptr};

// added_after(dict, keys, values), as script_world.py describes it. A dict that changes size
// meanwhile (a finalizer run by an allocation) gives None.
PyObject* AddedAfter(PyObject*, PyObject* arguments) {
  PyObject *dict, *keys, *values;
  if (!PyArg_ParseTuple(arguments, "O!O!O!", &PyDict_Type, &dict, &PyTuple_Type, &keys, &PyTuple_Type, &values)) {
    return nullptr;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(keys);
  if (PyTuple_GET_SIZE(values) != count || PyDict_GET_SIZE(dict) < count) Py_RETURN_NONE;
  Py_ssize_t at = 0, index = 0;
  PyObject *key, *value;  // borrowed
  while (index < count && PyDict_Next(dict, &at, &key, &value)) {
    if (key != PyTuple_GET_ITEM(keys, index) || value != PyTuple_GET_ITEM(values, index)) Py_RETURN_NONE;
    ++index;
  }
  if (index < count) Py_RETURN_NONE;
  const Py_ssize_t size = PyDict_GET_SIZE(dict);
  PyRef added(PyList_New(0));
  if (!added) return nullptr;
  while (PyDict_Next(dict, &at, &key, &value)) {
    PyRef held = PyRef::Borrow(key);  // an allocation below may run a finalizer
    if (PyList_Append(added.get(), held.get()) < 0) return nullptr;
    if (PyDict_GET_SIZE(dict) != size) Py_RETURN_NONE;
  }
  return added.release();
}

PyMethodDef g_added_after_def = {"added_after", AddedAfter, METH_VARARGS, nullptr};

// Whether the name has one leading underscore: an interpreter shutdown clears those first.
bool Private(PyObject* name) {
  const Py_ssize_t length = PyUnicode_GetLength(name);
  return length > 0 && PyUnicode_ReadChar(name, 0) == '_' && (length == 1 || PyUnicode_ReadChar(name, 1) != '_');
}

bool Code(PyObject* value) {
  return PyModule_Check(value) || PyType_Check(value) || PyFunction_Check(value) || PyCFunction_Check(value);
}

// drop_names(names, code_too), as script_world.py describes it. Keys that are not text, and
// __builtins__, stay.
PyObject* DropNames(PyObject*, PyObject* arguments) {
  PyObject* names;
  int code_too;
  if (!PyArg_ParseTuple(arguments, "O!p", &PyDict_Type, &names, &code_too)) return nullptr;
  PyRef keys(PyList_New(0));
  if (!keys) return nullptr;
  Py_ssize_t at = 0;
  PyObject *key, *value;  // borrowed
  while (PyDict_Next(names, &at, &key, &value)) {
    if (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, "__builtins__") == 0) continue;
    if (PyList_Append(keys.get(), key) < 0) return nullptr;
  }
  const Py_ssize_t count = PyList_GET_SIZE(keys.get());
  for (const bool private_names : {true, false}) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* name = PyList_GET_ITEM(keys.get(), i);
      if (Private(name) != private_names) continue;
      PyObject* held = PyDict_GetItemWithError(names, name);  // borrowed
      if (!held && PyErr_Occurred()) return nullptr;
      if (!code_too && held && Code(held)) continue;
      if (PyDict_SetItem(names, name, Py_None) < 0) return nullptr;  // may run finalizers
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef g_drop_names_def = {"drop_names", DropNames, METH_VARARGS, nullptr};

// instances_of(objects, types), as script_world.py describes it.
PyObject* InstancesOf(PyObject*, PyObject* arguments) {
  PyObject *objects, *types;
  if (!PyArg_ParseTuple(arguments, "O!O!", &PyList_Type, &objects, &PyTuple_Type, &types)) return nullptr;
  const Py_ssize_t kinds = PyTuple_GET_SIZE(types);
  for (Py_ssize_t k = 0; k < kinds; ++k) {
    if (!PyType_Check(PyTuple_GET_ITEM(types, k))) {
      PyErr_SetString(PyExc_TypeError, "instances_of() takes a tuple of types");
      return nullptr;
    }
  }
  PyRef found(PyList_New(0));
  if (!found) return nullptr;
  // The list is the caller's and nothing here runs Python code, but an append may allocate.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(objects); ++i) {
    PyObject* item = PyList_GET_ITEM(objects, i);
    for (Py_ssize_t k = 0; k < kinds; ++k) {
      if (PyObject_TypeCheck(item, reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(types, k)))) {
        if (PyList_Append(found.get(), item) < 0) return nullptr;
        break;
      }
    }
  }
  return found.release();
}

PyMethodDef g_instances_of_def = {"instances_of", InstancesOf, METH_VARARGS, nullptr};

// The world's functions, made by the first copy to ask and kept in the interpreter's own
// dictionary for the others. False with a Python exception set when they cannot be made.
bool Ready() {
  Functions& f = World();
  if (f.join) return true;
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!shared) return false;
  PyObject* module = PyDict_GetItemString(shared, kWorldKey);  // borrowed
  PyRef made;
  if (!module) {
    made = PyRef(PyModule_New("tarn_script_world"));
    if (!made) return false;
    PyObject* names = PyModule_GetDict(made.get());  // borrowed
    // The world's own copy of the builtins, so that a script that replaces or deletes one cannot
    // break the end of its world; the real ones, to put back, as `interpreter_builtins`.
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyRef own(PyDict_Copy(builtins));
    PyRef added_after(PyCFunction_New(&g_added_after_def, nullptr));
    PyRef drop_names(PyCFunction_New(&g_drop_names_def, nullptr));
    PyRef instances_of(PyCFunction_New(&g_instances_of_def, nullptr));
    if (!own || !added_after || !drop_names || !instances_of ||
        PyDict_SetItemString(names, "__builtins__", own.get()) < 0 ||
        PyDict_SetItemString(names, "interpreter_builtins", builtins) < 0 ||
        PyDict_SetItemString(names, "added_after", added_after.get()) < 0 ||
        PyDict_SetItemString(names, "drop_names", drop_names.get()) < 0 ||
        PyDict_SetItemString(names, "instances_of", instances_of.get()) < 0) {
      return false;
    }
    PyRef code(Py_CompileString(kScriptWorldSource, "<tarn script world>", Py_file_input));
    if (!code) return false;
    PyRef done(PyEval_EvalCode(code.get(), names, names));
    if (!done || PyDict_SetItemString(shared, kWorldKey, made.get()) < 0) return false;
    module = made.get();
  }
  Functions loaded{PyRef(PyObject_GetAttrString(module, "join")), PyRef(PyObject_GetAttrString(module, "name_script")),
                   PyRef(PyObject_GetAttrString(module, "leave")),
                   PyRef(PyObject_GetAttrString(module, "forget")),
                   PyRef(PyObject_GetAttrString(module, "process_exit")),
                   PyRef(PyCFunction_New(&g_signalled_def, nullptr))};
  if (!loaded.join || !loaded.name_script || !loaded.leave || !loaded.forget ||
      !loaded.process_exit || !loaded.signalled) {
    return false;
  }
  f = std::move(loaded);
  return true;
}

// Calls one of the world's functions; null with the failure logged (with its traceback).
PyRef Call(PyRef Functions::*function, const char* format = nullptr, const char* a = nullptr,
           const char* b = nullptr) {
  if (!Ready()) {
    ReportPythonException();
    return PyRef();
  }
  PyObject* callable = (World().*function).get();
  PyRef result(format ? PyObject_CallFunction(callable, format, a, b) : PyObject_CallNoArgs(callable));
  if (!result) ReportPythonException();
  return result;
}

std::string Text(PyObject* value) {
  const char* utf8 = value && PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
  if (!utf8) PyErr_Clear();
  return utf8 ? utf8 : "?";
}

// Ends the world through `function` (leave or process_exit), reporting every failure of its
// steps with its traceback and every thread it left running.
Ending End(PyRef Functions::*function, const std::string& script) {
  const bool cleanup = function == &Functions::leave;
  const std::string what = cleanup ? "Cleanup" : "The end of the run at the process's exit";
  const std::string when = cleanup ? "during Cleanup" : "at the process's exit without a Cleanup";
  Ending ending;
  if (!Ready()) {
    ReportPythonException();
    ending.error = "Error: " + what + " could not end the script's run: its code could not be made.";
    return ending;
  }
  Functions& f = World();
  PyObject* callable = (f.*function).get();
  const double timeout = static_cast<double>(g_thread_timeout) / 1000.0;
  PyRef result(cleanup
                   ? PyObject_CallFunction(callable, "sdO", script.c_str(), timeout, f.signalled.get())
                   : PyObject_CallFunction(callable, "dO", timeout, f.signalled.get()));
  if (!result) {
    std::string summary;
    ReportPythonException(&summary);
    ending.error = "Error: " + what + " could not end the script's run: " + summary;
    return ending;
  }
  PyObject* failures = PyTuple_Check(result.get()) && PyTuple_GET_SIZE(result.get()) == 2
                           ? PyTuple_GET_ITEM(result.get(), 0)
                           : nullptr;  // borrowed
  PyObject* survivors = failures ? PyTuple_GET_ITEM(result.get(), 1) : nullptr;  // borrowed
  if (!failures || !PyList_Check(failures) || !PyList_Check(survivors)) {
    ending.error = "Error: " + what + " could not end the script's run: its code gave no account of it.";
    return ending;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(survivors); ++i) {
    LogWarning("The script's thread '", Text(PyList_GET_ITEM(survivors, i)), "' is still running after Cleanup waited ",
               g_thread_timeout, " ms for it; it is left running, and what it raises from now on is not logged.");
  }
  ending.threads_left = static_cast<std::uint64_t>(PyList_GET_SIZE(survivors));
  // A tarn.error signalled in a step is what the fatal line reports; its RuntimeError, raised
  // out of an exit callback, is no failure of its own.
  const std::optional<std::string>& pending = TarnModule::PendingErrorMessage();
  const Py_ssize_t count = PyList_GET_SIZE(failures);
  std::string first, signalled;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PyList_GET_ITEM(failures, i);  // borrowed: (step, exception or None)
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) continue;
    const std::string step = Text(PyTuple_GET_ITEM(item, 0));
    PyObject* exception = PyTuple_GET_ITEM(item, 1);
    if (exception == Py_None) {
      if (signalled.empty()) {
        signalled = "Tarn Error: " + (pending ? *pending : std::string()) + " (signalled " + when + ", in its step '" +
                    step + "')";
      }
      continue;
    }
    if (pending && !pending->empty() && Py_TYPE(exception) == reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) {
      PyRef text(PyObject_Str(exception));
      if (!text) PyErr_Clear();
      if (text && Text(text.get()) == *pending) continue;
    }
    LogError(what, "'s step '", step, "' failed:");
    std::string summary;
    ReportPythonException(PyRef::Borrow(exception), &summary);
    if (first.empty()) first = "Error: " + what + " failed in its step '" + step + "': " + summary;
  }
  ending.error = signalled.empty() ? first : signalled;
  return ending;
}

// True when the calling thread, which holds the interpreter, is running Python code: it has a
// frame executing.
bool RunsPythonCode() {
  PyRef frame(reinterpret_cast<PyObject*>(PyThreadState_GetFrame(PyThreadState_Get())));
  return static_cast<bool>(frame);
}

// The process exits without a Cleanup (POSIX): the world ends now, while the interpreter is
// alive, so that exit callbacks run and what the script wrote reaches its files. Never blocks on
// a lock held by another thread: a thread that may not enter the interpreter leaves it alone.
// Nor when the exit comes from inside Python code (C's exit() called through ctypes or by an
// extension, in the script's function, its import or one of its threads): its frames would go
// on running under the world's end on this thread, or on the library's thread while this one
// waits for its lock. The process ends then as python itself ends on such an exit.
void AtProcessExit() {
  if (!g_member || Platform::ProcessId() != g_exit_process || !InterpreterRuns()) return;
  // This thread's own Python state, which is asked for without the lock: any other thread that has
  // one runs Python code of its own (a thread of the script's).
  PyThreadState* own = PyGILState_GetThisThreadState();
  if (!own) return;
  if (own == g_library_thread) {
    InterpreterEntry entry;
    if (entry.Refused()) return;
    if (!RunsPythonCode()) {
      g_member = false;
      LogInfo("The process is ending without a Cleanup: the script's run ends now.");
      Ending ending = End(&Functions::process_exit, std::string());
      if (!ending.error.empty()) LogError(ending.error);
      return;
    }
  }
  g_member = false;
  LogWarning("The process is exiting from inside the script's Python code (something it called ended the "
             "process), so the script's run ends without its end-of-run work: atexit callbacks do not run, and "
             "what the script wrote to files without flushing them may be lost.");
}

}  // namespace

bool Join(std::int64_t thread_timeout_ms) {
  g_thread_timeout = thread_timeout_ms;
  if (g_member) return true;
  if (!Call(&Functions::join)) return false;
  g_member = true;
  g_library_thread = PyGILState_GetThisThreadState();
  static const bool registered = [] {
    g_exit_process = Platform::ProcessId();
    return Platform::RunAtProcessExit(&AtProcessExit);
  }();
  (void)registered;
  return true;
}

bool NameScript(const std::string& module_name) {
  const bool ok = static_cast<bool>(Call(&Functions::name_script, "ss", module_name.c_str(), g_script->c_str()));
  *g_script = module_name;
  return ok;
}

// Does nothing for a name that sys.modules held before the world began, or while no world is
// running. The counts in `users` stay as they are.
void Forget(const std::string& module_name) { Call(&Functions::forget, "s", module_name.c_str()); }

Ending Leave(std::int64_t thread_timeout_ms) {
  if (!g_member) return {};
  g_member = false;
  g_thread_timeout = thread_timeout_ms;
  const std::string script = std::move(*g_script);
  g_script->clear();
  return End(&Functions::leave, script);
}

}  // namespace ScriptWorld
