// The Python objects the library keeps between calls, owned by the PythonManager.
#pragma once

#include "PyRef.h"

namespace PythonManager {
// The imported script module and the function every Calculate call invokes; empty until loaded.
extern PyRef& script_module;
extern PyRef& script_function;

// True when the interpreter runs and this thread holds it. The thread that started it keeps it
// for good, so a call from any other thread must not touch Python.
inline bool OnInterpreterThread() { return Py_IsInitialized() && PyGILState_Check(); }

inline constexpr const char* kWrongThreadMessage =
    "Error: Tarn was called from a thread other than the one that started Python; every call must come from "
    "that thread.";

}  // namespace PythonManager
