#include "PythonError.h"

#include <Python.h>

#include <cstdio>

#include "Logger.h"
#include "PyRef.h"
#include "ScriptOutput.h"

namespace {

// Takes the pending exception as one object (with its traceback attached) and clears it.
PyRef FetchException() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return PyRef();
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(traceback);
  if (!value) return PyRef(type);
  Py_XDECREF(type);
  return PyRef(value);
#endif
}

// Joins what one of the traceback module's formatters returns; empty when formatting fails
// (an exception raised while formatting, even SystemExit, is discarded).
std::string FormatWith(const char* formatter, PyObject* exception) {
  std::string text;
  PyRef module(PyImport_ImportModule("traceback"));
  PyRef lines(module ? PyObject_CallMethod(module.get(), formatter, "O", exception) : nullptr);
  PyRef empty(lines ? PyUnicode_FromString("") : nullptr);
  PyRef joined(empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
  if (joined) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(joined.get(), &size)) text.assign(utf8, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) PyErr_Clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string Describe(const char* formatter, PyObject* exception) {
  std::string text = FormatWith(formatter, exception);
  if (text.empty()) {
    text = Py_TYPE(exception)->tp_name;
    text += ": <exception could not be formatted>";
  }
  return text;
}

// The "Type: message" line of format_exception_only's text: the first line that is not indented
// (a SyntaxError puts its indented source lines first; notes follow the line).
std::string ExceptionLine(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start && text[start] != ' ') return text.substr(start, end - start);
    start = end + 1;
  }
  return text.substr(0, text.find('\n'));
}

// Writes to Python's sys.stderr, falling back to the C stream when a script has replaced it
// with something that does not write.
void PrintToStandardError(const std::string& text) {
  PyObject* stream = ScriptOutput::TracebackStream();  // borrowed
  if (stream && stream != Py_None) {
    PyRef line(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (line && PyFile_WriteObject(line.get(), stream, Py_PRINT_RAW) == 0 && PyFile_WriteString("\n", stream) == 0) {
      PyRef flushed(PyObject_CallMethod(stream, "flush", nullptr));
      if (PyErr_Occurred()) PyErr_Clear();
      return;
    }
    PyErr_Clear();
  }
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

PyRef TakePythonException() { return FetchException(); }

bool ReportPythonException(std::string* summary) { return ReportPythonException(FetchException(), summary); }

bool ReportPythonException(PyRef exception, std::string* summary) {
  if (!exception) return false;
  std::string text = Describe("format_exception", exception.get());
  PrintToStandardError(text);
  LogError("Python exception: ", text);
  if (summary) *summary = ExceptionLine(Describe("format_exception_only", exception.get()));
  return true;
}

std::string TakePythonErrorText() {
  PyRef exception = FetchException();
  if (!exception) return {};
  return Describe("format_exception_only", exception.get());
}

std::string DescribePythonValue(PyObject* value, std::size_t limit) {
  std::string text = Py_TYPE(value)->tp_name;
  PyRef repr(PyObject_Repr(value));
  Py_ssize_t size = 0;
  const char* utf8 = repr ? PyUnicode_AsUTF8AndSize(repr.get(), &size) : nullptr;
  if (!utf8) {
    PyErr_Clear();  // a failing __repr__ leaves the type alone to say what came back
    return text;
  }
  std::string shown(utf8, static_cast<std::size_t>(size));
  if (shown.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // not inside a UTF-8 sequence
    shown.resize(cut);
    shown += "...";
  }
  for (char& c : shown) {
    if (c == '\n' || c == '\r') c = ' ';  // one log line
  }
  return text + " " + shown;
}
