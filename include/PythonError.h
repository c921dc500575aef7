// The one place where a pending Python exception becomes text.
#pragma once

#include <string>

// Takes the pending exception (if any), writes its type, message and traceback to the log at
// ERROR and to Python's standard error stream, and clears it. Unlike PyErr_Print it never ends
// the process, not even for SystemExit. Returns false when no exception was pending.
bool ReportPythonException();

// Takes the pending exception (if any) and returns "Type: message" without a traceback;
// clears it. Empty when nothing was pending.
std::string TakePythonErrorText();
