// The built-in module "tarn" that scripts import to log and to signal a fatal error.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

namespace TarnModule {

// The module's creation function, registered with PyImport_AppendInittab as "tarn".
PyObject* Create();

// This library's own module object (created on first use); borrowed reference, or null.
PyObject* Get();

// Makes this library's module sys.modules["tarn"], so the script of this copy of the library
// reaches this copy's log and pending message even when another copy shares the interpreter.
void Activate();

// Activate for a call into the interpreter: the first one registers this copy; after that it is
// only needed while several copies share the interpreter.
void ActivateForCall();

// The message stored by tarn.error: absent until the first call.
std::optional<std::string>& PendingErrorMessage();

}  // namespace TarnModule
