// The Python objects the library keeps between calls, owned by the PythonManager.
#pragma once

#include "PyRef.h"

namespace PythonManager {
// The imported script module and the function every Calculate call invokes; empty until loaded.
extern PyRef& script_module;
extern PyRef& script_function;
}  // namespace PythonManager
