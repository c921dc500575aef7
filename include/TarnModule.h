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

// Makes this library's module sys.modules["tarn"], for a script that imports tarn now (any
// copy's module serves, as each acts for the copy whose call is running).
void Activate();

// Makes this copy the one that tarn.log and tarn.error act for, whichever copy's module object
// the script holds, and this copy's module and streams the script's; on entering the interpreter.
// Free while one copy makes all the calls.
void ActivateForCall();

// The message stored by tarn.error: absent until the first call.
std::optional<std::string>& PendingErrorMessage();

}  // namespace TarnModule
