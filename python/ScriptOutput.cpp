// sys.stdout and sys.stderr as streams into the log: whole lines, standard output at INFO and
// standard error at WARNING, partial lines held until their newline or the end of the call.
#include "ScriptOutput.h"

#include <Python.h>

#include <cstring>
#include <string>
#include <string_view>

#include "Logger.h"
#include "NoDestructor.h"
#include "PyRef.h"
#include "PythonError.h"
#include "ScriptLogging.h"

namespace ScriptOutput {

namespace detail {
bool g_pending = false;
}

namespace {

// The streams' type name, the same in every copy of the library, by which one copy recognises
// another's streams in sys.
constexpr const char* kTypeName = "tarn.LogStream";

struct Stream {
  const char* name;           // the attribute of sys: "stdout"
  const char* process_name;   // the process's own stream: "__stdout__"
  const char* display_name;   // the stream's name attribute: "<stdout>"
  LogLevel level;
  std::string line;           // the line so far, at most kMaxLineBytes
  std::size_t cut_bytes = 0;  // bytes of the line past what `line` keeps
  PyRef object;               // the stream object, made on first use and kept
  PyRef replaced;             // what sys.<name> held before, given back at Uninstall
  PyRef echo;                 // the process's stream when echoing, else empty
  bool echoed = false;        // text echoed since the last flush of `echo`
};

NoDestructor<Stream> g_stdout{Stream{"stdout", "__stdout__", "<stdout>", LOG_INFO, {}, 0, {}, {}, {}, false}};
NoDestructor<Stream> g_stderr{Stream{"stderr", "__stderr__", "<stderr>", LOG_WARNING, {}, 0, {}, {}, {}, false}};

Stream* const g_streams[] = {&*g_stdout, &*g_stderr};

struct StreamObject {
  PyObject_HEAD
  Stream* stream;
};

Stream& Of(PyObject* self) { return *reinterpret_cast<StreamObject*>(self)->stream; }

bool IsLogStream(PyObject* object) { return object && std::strcmp(Py_TYPE(object)->tp_name, kTypeName) == 0; }

void EmitLine(Stream& s) noexcept {
  std::string_view text = s.line;
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (s.cut_bytes == 0) {
    if (s.level == LOG_INFO) {
      LogInfo(text);
    } else {
      LogWarning(text);
    }
  } else {
    const std::size_t total = s.line.size() + s.cut_bytes;
    if (s.level == LOG_INFO) {
      LogInfo(text, " [line cut: ", total, " bytes, the first ", s.line.size(), " logged]");
    } else {
      LogWarning(text, " [line cut: ", total, " bytes, the first ", s.line.size(), " logged]");
    }
  }
  s.line.clear();
  s.cut_bytes = 0;
}

// Adds a piece of the current line, keeping at most kMaxLineBytes and never half a character.
void Hold(Stream& s, const char* data, std::size_t size) {
  if (s.cut_bytes) {
    s.cut_bytes += size;
    return;
  }
  const std::size_t room = kMaxLineBytes - s.line.size();
  std::size_t take = size;
  if (size > room) {
    take = room;
    while (take > 0 && (static_cast<unsigned char>(data[take]) & 0xC0) == 0x80) --take;
    s.cut_bytes = size - take;
  }
  s.line.append(data, take);
}

void Feed(Stream& s, const char* data, std::size_t size) {
  while (size > 0) {
    const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
    const std::size_t piece = newline ? static_cast<std::size_t>(newline - data) : size;
    Hold(s, data, piece);
    if (!newline) break;
    EmitLine(s);
    data += piece + 1;
    size -= piece + 1;
  }
  if (!s.line.empty() || s.cut_bytes) detail::g_pending = true;
}

// Calls a method of the process's stream, keeping any Python error that was pending before.
void CallQuietly(PyObject* object, const char* method) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef result(PyObject_CallMethod(object, method, nullptr));
  if (!result) PyErr_Clear();
  PyErr_Restore(type, value, traceback);
}

// ---------------------------------------------------------------------------------------------
// The Python methods of the stream

PyObject* Write(PyObject* self, PyObject* text) {
  if (!PyUnicode_Check(text)) {
    return PyErr_Format(PyExc_TypeError, "write() argument must be str, not %.100s", Py_TYPE(text)->tp_name);
  }
  Stream& s = Of(self);
  if (Logger::Enabled(s.level)) {
    // Lone surrogates (from undecodable file names, say) are written as escapes.
    std::string_view utf8;
    PyRef escaped;
    if (!Utf8View(text, utf8, escaped)) return nullptr;
    Feed(s, utf8.data(), utf8.size());
  }
  if (s.echo) {
    if (PyFile_WriteObject(text, s.echo.get(), Py_PRINT_RAW) < 0) {
      PyErr_Clear();
    } else {
      s.echoed = true;
      detail::g_pending = true;
    }
  }
  return PyLong_FromSsize_t(PyUnicode_GET_LENGTH(text));
}

PyObject* WriteLines(PyObject* self, PyObject* lines) {
  PyRef iterator(PyObject_GetIter(lines));
  if (!iterator) return nullptr;
  while (PyRef line{PyIter_Next(iterator.get())}) {
    PyRef written(Write(self, line.get()));
    if (!written) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

// Passes a flush on to the process's stream when echoing; the log keeps a partial line until
// its newline or the end of the call, so that print(..., end="", flush=True) still gives whole lines.
PyObject* Flush(PyObject* self, PyObject*) {
  Stream& s = Of(self);
  if (s.echo) {
    PyRef done(PyObject_CallMethod(s.echo.get(), "flush", nullptr));
    if (!done) PyErr_Clear();
    s.echoed = false;
  }
  Py_RETURN_NONE;
}

// The process's own descriptor, for code that writes below Python (faulthandler, say); what is
// written there does not reach the log.
PyObject* FileNo(PyObject* self, PyObject*) {
  PyObject* process = PySys_GetObject(Of(self).process_name);  // borrowed
  if (process && process != Py_None && !IsLogStream(process)) return PyObject_CallMethod(process, "fileno", nullptr);
  PyRef io(PyImport_ImportModule("io"));
  PyRef unsupported(io ? PyObject_GetAttrString(io.get(), "UnsupportedOperation") : nullptr);
  if (unsupported) PyErr_SetString(unsupported.get(), "fileno");
  return nullptr;
}

PyObject* ReturnTrue(PyObject*, PyObject*) { Py_RETURN_TRUE; }
PyObject* ReturnFalse(PyObject*, PyObject*) { Py_RETURN_FALSE; }
PyObject* ReturnNone(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyObject* Name(PyObject* self, void*) { return PyUnicode_FromString(Of(self).display_name); }
PyObject* Encoding(PyObject*, void*) { return PyUnicode_FromString("utf-8"); }
PyObject* Errors(PyObject*, void*) { return PyUnicode_FromString("backslashreplace"); }
PyObject* Closed(PyObject*, void*) { Py_RETURN_FALSE; }

PyMethodDef g_methods[] = {
    {"write", Write, METH_O, "Write text; whole lines go to the Tarn log."},
    {"writelines", WriteLines, METH_O, "Write each text of an iterable."},
    {"flush", Flush, METH_NOARGS, "Flush the process's stream when echoing."},
    {"fileno", FileNo, METH_NOARGS, "The process's own file descriptor of this stream."},
    {"isatty", ReturnFalse, METH_NOARGS, nullptr},
    {"readable", ReturnFalse, METH_NOARGS, nullptr},
    {"seekable", ReturnFalse, METH_NOARGS, nullptr},
    {"writable", ReturnTrue, METH_NOARGS, nullptr},
    {"close", ReturnNone, METH_NOARGS, "Does nothing: the stream stays open for the library."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"name", Name, nullptr, nullptr, nullptr},
    {"encoding", Encoding, nullptr, nullptr, nullptr},
    {"errors", Errors, nullptr, nullptr, nullptr},
    {"closed", Closed, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("A stream whose lines go to the Tarn log.")},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

PyType_Spec g_spec = {kTypeName, sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

// The type, made once per process (a heap type lives as long as its objects do).
PyObject* StreamType() {
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&g_spec);
  return type;
}

bool MakeObject(Stream& s) {
  if (s.object) return true;
  PyObject* type = StreamType();
  if (!type) return false;
  PyObject* object = PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (!object) return false;
  reinterpret_cast<StreamObject*>(object)->stream = &s;
  s.object.reset(object);
  return true;
}

void Put(Stream& s) {
  PyObject* current = PySys_GetObject(s.name);  // borrowed
  if (current == s.object.get()) return;
  // What to give back: the process's stream in place of another copy's.
  PyObject* give_back = IsLogStream(current) ? PySys_GetObject(s.process_name) : current;
  s.replaced = PyRef::Borrow(give_back);
  if (PySys_SetObject(s.name, s.object.get()) < 0) PyErr_Clear();
}

}  // namespace

void Install(bool echo) {
  for (Stream* s : g_streams) {
    if (!MakeObject(*s)) {
      LogWarning("Could not direct sys.", s->name, " to the log.");
      PyErr_Clear();
      continue;
    }
    PyObject* process = PySys_GetObject(s->process_name);  // borrowed
    s->echo = PyRef::Borrow(echo && process && process != Py_None && !IsLogStream(process) ? process : nullptr);
    Put(*s);
  }
  ScriptLogging::Install();
}

void Activate() {
  for (Stream* s : g_streams) {
    if (!s->object) continue;
    PyObject* current = PySys_GetObject(s->name);  // borrowed
    if (current != s->object.get() && (IsLogStream(current) || current == s->replaced.get())) Put(*s);
  }
}

namespace detail {
void FlushPending() noexcept {
  g_pending = false;
  for (Stream* s : g_streams) {
    if (!s->line.empty() || s->cut_bytes) EmitLine(*s);
    if (s->echoed && s->echo) CallQuietly(s->echo.get(), "flush");
    s->echoed = false;
  }
}
}  // namespace detail

PyObject* TracebackStream() {
  PyObject* stream = PySys_GetObject("stderr");  // borrowed
  return IsLogStream(stream) ? PySys_GetObject("__stderr__") : stream;
}

void Uninstall() noexcept {
  EndOfCall();
  ScriptLogging::Uninstall();
  for (Stream* s : g_streams) {
    if (s->object && PySys_GetObject(s->name) == s->object.get()) {
      if (PySys_SetObject(s->name, s->replaced.get() ? s->replaced.get() : Py_None) < 0) PyErr_Clear();
    }
    s->replaced.reset();
    s->echo.reset();
  }
}

}  // namespace ScriptOutput
