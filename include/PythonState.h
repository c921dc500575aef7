// The Python objects the library keeps between calls, owned by the PythonManager.
#pragma once

#include "PyRef.h"

namespace PythonManager {
// The imported script module and the function every Calculate call invokes; empty until loaded.
extern PyRef& script_module;
extern PyRef& script_function;

// True when this thread holds the interpreter: it has CPython's thread state attached. The thread
// that started the interpreter keeps it for good; any other thread (even one that got the id of
// an ended interpreter thread) has none and must not touch Python. Cheaper than PyGILState_Check.
inline bool HoldsInterpreter() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;  // this thread's own attached state
#else
  return PyGILState_Check();  // before 3.13 the unchecked state is the process's current one
#endif
}

// True when the interpreter runs and this is its thread.
inline bool OnInterpreterThread() { return Py_IsInitialized() && HoldsInterpreter(); }

inline constexpr const char* kWrongThreadMessage =
    "Error: Tarn was called from a thread other than the one that started Python; every call must come from "
    "that thread.";

}  // namespace PythonManager
