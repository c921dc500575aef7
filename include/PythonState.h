// The Python objects the library keeps between calls, owned by the PythonManager.
#pragma once

#include "PyRef.h"

namespace PythonManager {
// The imported script module and the function every Calculate call invokes; empty until loaded.
extern PyRef& script_module;
extern PyRef& script_function;

// Set, for the thread that holds the interpreter for good, when this library prepares its script.
// A marker in the thread's own storage, unlike a thread id, is never inherited by a later thread
// that happens to get the same id after the interpreter's thread has ended.
extern thread_local bool on_interpreter_thread;

// True when the interpreter runs and this is its thread. Any other thread must not touch Python.
inline bool OnInterpreterThread() { return on_interpreter_thread && Py_IsInitialized(); }

inline constexpr const char* kWrongThreadMessage =
    "Error: Tarn was called from a thread other than the one that started Python; every call must come from "
    "that thread.";

}  // namespace PythonManager
