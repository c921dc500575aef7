#include "PythonError.h"

#include <Python.h>

#include <cstdio>
#include <string_view>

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

// A str as UTF-8 with escapes (Utf8View), copied. Empty, with no error pending, only out of memory.
std::string Utf8Text(PyObject* text) {
  std::string_view view;
  PyRef escaped;
  if (!Utf8View(text, view, escaped)) {
    PyErr_Clear();
    return {};
  }
  return std::string(view);
}

// The text of str(object), or `fallback` when that fails.
std::string StrOf(PyObject* object, const char* fallback) {
  PyRef text(PyObject_Str(object));
  if (!text) {
    PyErr_Clear();
    return fallback;
  }
  return Utf8Text(text.get());
}

// Joins what one of the traceback module's formatters returns; empty when formatting fails
// (an exception raised while formatting, even SystemExit, is discarded).
std::string FormatWith(const char* formatter, PyObject* exception) {
  std::string text;
  PyRef module(PyImport_ImportModule("traceback"));
  PyRef lines(module ? PyObject_CallMethod(module.get(), formatter, "O", exception) : nullptr);
  PyRef empty(lines ? PyUnicode_FromString("") : nullptr);
  PyRef joined(empty ? PyUnicode_Join(empty.get(), lines.get()) : nullptr);
  if (joined) text = Utf8Text(joined.get());
  if (PyErr_Occurred()) PyErr_Clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// "Type: message" without the traceback module: the type's name and str() of the exception.
std::string ExceptionOnly(PyObject* exception) {
  std::string text = Py_TYPE(exception)->tp_name;
  const std::string message = StrOf(exception, "<exception str() failed>");
  if (!message.empty()) text += ": " + message;
  return text;
}

// The traceback as the interpreter prints it, built from the frames themselves, for when the
// traceback module cannot format it (not importable, replaced, out of memory).
std::string TracebackWithoutModule(PyObject* exception) {
  std::string text;
  PyRef traceback(PyException_GetTraceback(exception));
  if (traceback && traceback.get() != Py_None) {
    text = "Traceback (most recent call last):\n";
    PyRef tb = std::move(traceback);
    for (int frames = 0; tb && tb.get() != Py_None && frames < 1000; ++frames) {
      PyRef frame(PyObject_GetAttrString(tb.get(), "tb_frame"));
      PyRef line(PyObject_GetAttrString(tb.get(), "tb_lineno"));
      PyRef code(frame ? PyObject_GetAttrString(frame.get(), "f_code") : nullptr);
      PyRef file(code ? PyObject_GetAttrString(code.get(), "co_filename") : nullptr);
      PyRef name(code ? PyObject_GetAttrString(code.get(), "co_name") : nullptr);
      if (PyErr_Occurred()) PyErr_Clear();
      text += "  File \"" + (file ? StrOf(file.get(), "?") : std::string("?")) + "\", line " +
              (line ? StrOf(line.get(), "?") : std::string("?")) + ", in " +
              (name ? StrOf(name.get(), "?") : std::string("?")) + "\n";
      tb.reset(PyObject_GetAttrString(tb.get(), "tb_next"));
      if (!tb) PyErr_Clear();
    }
  }
  return text + ExceptionOnly(exception);
}

std::string Describe(const char* formatter, PyObject* exception) {
  std::string text = FormatWith(formatter, exception);
  if (text.empty()) {
    text = std::string_view(formatter) == "format_exception" ? TracebackWithoutModule(exception) : ExceptionOnly(exception);
  }
  if (PyErr_Occurred()) PyErr_Clear();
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

// The traceback is written once in full, up to the entry's cut, to the log and to standard error;
// the summary, which the call's failure message repeats, is its exception line's start.
bool ReportPythonException(PyRef exception, std::string* summary) {
  if (!exception) return false;
  const std::string text = Logger::AsEntry(Describe("format_exception", exception.get()));
  PrintToStandardError(text);
  LogError("Python exception: ", text);
  if (summary) *summary = Logger::Excerpt(ExceptionLine(Describe("format_exception_only", exception.get())));
  return true;
}

std::string TakePythonErrorText() {
  PyRef exception = FetchException();
  if (!exception) return {};
  return Logger::AsEntry(Describe("format_exception_only", exception.get()));
}

std::string DescribePythonValue(PyObject* value, std::size_t limit) {
  std::string text = Py_TYPE(value)->tp_name;
  PyRef repr(PyObject_Repr(value));
  if (!repr) {
    PyErr_Clear();  // a failing __repr__ leaves the type alone to say what came back
    return text;
  }
  std::string shown = Utf8Text(repr.get());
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
