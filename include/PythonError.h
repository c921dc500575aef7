// The one place where a pending Python exception, or a value the script returned, becomes text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "PyRef.h"

// A str's text as UTF-8, with what UTF-8 cannot hold (lone surrogates: undecodable bytes of a
// file name or a folder) as backslash escapes. The view points into the str, or into `escaped`,
// which holds the escaped copy. False, with a Python error set, only when out of memory.
inline bool Utf8View(PyObject* text, std::string_view& view, PyRef& escaped) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) {
    PyErr_Clear();
    escaped.reset(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!escaped) return false;
    utf8 = PyBytes_AS_STRING(escaped.get());
    size = PyBytes_GET_SIZE(escaped.get());
  }
  view = std::string_view(utf8, static_cast<std::size_t>(size));
  return true;
}

// Takes the pending exception (if any), writes its type, message and traceback to the log at
// ERROR and to Python's standard error stream, and clears it. Unlike PyErr_Print it never ends
// the process, not even for SystemExit. Returns false when no exception was pending. With
// `summary`, also gives the exception's "Type: message" line, for the message that follows.
bool ReportPythonException(std::string* summary = nullptr);

// Takes the pending exception aside and clears it, for code that must call into Python before
// the exception is reported; null when nothing was pending.
PyRef TakePythonException();
// Reports an exception taken aside, as ReportPythonException does a pending one.
bool ReportPythonException(PyRef exception, std::string* summary = nullptr);

// Takes the pending exception (if any) and returns "Type: message" without a traceback;
// clears it. Empty when nothing was pending.
std::string TakePythonErrorText();

// What a Python value is, for a message: its type and the start of its repr, "float 11.0" or
// "list [1.0, 2.0]" (at most `limit` characters of the repr, on one line). Runs the value's
// __repr__; a failing one leaves the type alone and no error pending.
std::string DescribePythonValue(PyObject* value, std::size_t limit = 60);
