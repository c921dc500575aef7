// The one place where a pending Python exception becomes text.
#pragma once

#include <string>

#include "PyRef.h"

// Takes the pending exception (if any), writes its type, message and traceback to the log at
// ERROR and to Python's standard error stream, and clears it. Unlike PyErr_Print it never ends
// the process, not even for SystemExit. Returns false when no exception was pending.
bool ReportPythonException();

// Takes the pending exception aside and clears it, for code that must call into Python before
// the exception is reported; null when nothing was pending.
PyRef TakePythonException();
// Reports an exception taken aside, as ReportPythonException does a pending one.
bool ReportPythonException(PyRef exception);

// Takes the pending exception (if any) and returns "Type: message" without a traceback;
// clears it. Empty when nothing was pending.
std::string TakePythonErrorText();
