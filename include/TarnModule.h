// The built-in module "tarn" that scripts import to log and to signal a fatal error.
#pragma once

#include <Python.h>

#include <cstddef>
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

namespace detail {
// What tarn.log and tarn.error do for one copy of the library: its log, its pending message.
// The message is UTF-8 of `size` bytes (not terminated).
struct CopyHooks {
  void (*log)(int level, const char* message, std::size_t size);
  bool (*error)(const char* message, std::size_t size);  // false when the message could not be stored
};
extern const CopyHooks* const* g_active_hooks;  // the process's slot once found: the copy acted for
extern const CopyHooks* const g_this_copy;
void ActivateThisCopy();
}  // namespace detail

// Makes this copy the one that tarn.log and tarn.error act for, whichever copy's module object
// the script holds, and this copy's module and streams the script's; on entering the interpreter.
// One compare while this copy made the last call into the interpreter, as it does when alone.
inline void ActivateForCall() {
  if (detail::g_active_hooks && *detail::g_active_hooks == detail::g_this_copy) return;
  detail::ActivateThisCopy();
}

namespace detail {
extern std::optional<std::string> g_pending_error_message;
}

// The message stored by tarn.error: absent until the first call.
inline std::optional<std::string>& PendingErrorMessage() { return detail::g_pending_error_message; }

}  // namespace TarnModule
