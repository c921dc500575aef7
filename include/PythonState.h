// The Python objects the library keeps between calls, owned by the PythonManager.
#pragma once

#include <thread>

#include "PyRef.h"

namespace PythonManager {
// The imported script module and the function every Calculate call invokes; empty until loaded.
extern PyRef& script_module;
extern PyRef& script_function;

// The thread that holds the interpreter for good; recorded when this library prepares its script.
extern std::thread::id& interpreter_thread;

// True when the interpreter runs and this is its thread. Any other thread must not touch Python.
inline bool OnInterpreterThread() {
  return Py_IsInitialized() && std::this_thread::get_id() == interpreter_thread;
}

inline constexpr const char* kWrongThreadMessage =
    "Error: Tarn was called from a thread other than the one that started Python; every call must come from "
    "that thread.";

}  // namespace PythonManager
