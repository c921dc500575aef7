// Python's logging and warnings into the log, through a small piece of Python run once in the
// interpreter and connected at each start of a script: it writes through the tarn module of the
// library copy whose call is running, so one handler serves every copy that shares the
// interpreter.
#include "ScriptLogging.h"

#include <Python.h>

#include "Logger.h"
#include "NoDestructor.h"
#include "PyRef.h"
#include "PythonError.h"

namespace ScriptLogging {

namespace {

// Hooks a handler onto Python's root logger and replaces logging.basicConfig and
// warnings.showwarning for the length of a run. Install fills g_bridge from this source when it is
// empty, then calls the Python install with a level; Uninstall calls its counterpart. A copy that
// finds a handler marked tarn_handler on the root logger adopts it and raises its users count, and
// the hooks come off when that count falls to zero. Records pass through emit, which drops them
// while the root logger has a second handler, and warnings through showwarning; both end in
// _write.
constexpr const char* kBridge = R"PY(
import logging
import sys
import warnings

# The handler this copy of the library uses; copies that share the interpreter share it, and
# the last to let go of it restores what it changed.
_handler = None


def _write(text, level):
    tarn = sys.modules.get("tarn")
    if tarn is None:
        return
    if "\0" in text:
        text = text.replace("\0", "\\x00")
    try:
        tarn.log(text, level)
    except UnicodeEncodeError:  # lone surrogates
        tarn.log(text.encode("utf-8", "backslashreplace").decode("utf-8"), level)


def _tarn_level(levelno):
    if levelno >= logging.ERROR:
        return 0
    if levelno >= logging.WARNING:
        return 1
    if levelno >= logging.INFO:
        return 2
    return 3


class _TarnHandler(logging.Handler):
    tarn_handler = True  # how another copy of the library recognises it

    def __init__(self, level):
        super().__init__(level)
        self.users = 0
        self.take_up(level)

    def take_up(self, level):
        # Sets the handler up for a run: a new one, or this copy's of an earlier run again.
        self.setLevel(level)
        self.filters = []
        self.setFormatter(logging.Formatter("%(message)s"))
        self.lowered = None  # (level before, level set) of the root logger, while lowered
        self.basic_config = logging.basicConfig
        self.show_warning = warnings.showwarning

    def emit(self, record):
        if len(logging.root.handlers) > 1:
            return  # the script has handlers of its own on the root logger: they have the record
        try:
            text = self.format(record)
            if record.name != "root":
                text = record.name + ": " + text
            _write(text, _tarn_level(record.levelno))
        except RecursionError:
            raise
        except Exception:
            self.handleError(record)

    def step_aside(self):
        if self in logging.root.handlers:
            logging.root.removeHandler(self)
        if self.lowered is not None:
            before, lowered = self.lowered
            self.lowered = None
            if logging.root.level == lowered:
                logging.root.setLevel(before)


def basicConfig(**kwargs):
    # The script configures logging itself: it gets what it asks for, as without Tarn.
    _handler.step_aside()
    _handler.basic_config(**kwargs)


def showwarning(message, category, filename, lineno, file=None, line=None):
    if file is not None:
        _handler.show_warning(message, category, filename, lineno, file, line)
        return
    _write(f"{filename}:{lineno}: {category.__name__}: {message}", 1)


def install(tarn_level):
    global _handler, logging, warnings
    import logging, warnings  # as this run's sys.modules holds them
    level = (logging.ERROR, logging.WARNING, logging.INFO, logging.DEBUG)[tarn_level]
    root = logging.root
    found = next((h for h in root.handlers if getattr(h, "tarn_handler", False)), None)
    if found is None:
        if _handler is None or _handler.users or not isinstance(_handler, logging.Handler):
            _handler = _TarnHandler(level)
        else:
            _handler.take_up(level)
        root.addHandler(_handler)
        basicConfig.__doc__ = logging.basicConfig.__doc__
        logging.basicConfig = basicConfig
        warnings.showwarning = showwarning
    else:
        _handler = found
        if level < _handler.level:
            _handler.setLevel(level)
    _handler.users += 1
    # Records below the root logger's level never reach a handler.
    if level < root.level:
        before = _handler.lowered[0] if _handler.lowered else root.level
        _handler.lowered = (before, level)
        root.setLevel(level)


def uninstall():
    _handler.users -= 1
    if _handler.users > 0:
        return
    _handler.step_aside()
    if logging.basicConfig.__module__ == __name__:
        logging.basicConfig = _handler.basic_config
    if warnings.showwarning.__module__ == __name__:
        warnings.showwarning = _handler.show_warning
)PY";

// The namespace the bridge runs in, made once for the process; whether it is connected.
NoDestructor<PyRef> g_bridge;
// Keeps the users count right: a second Install with no Uninstall between returns early instead of
// counting this copy twice.
bool g_installed = false;

// Asks from the most detailed level up, so with debug off and info on the answer is LOG_INFO. The
// bridge uses the number as an index into (ERROR, WARNING, INFO, DEBUG), so the LogLevel values
// must keep that order, starting at 0.
int TarnLevel() {
  for (LogLevel level : {LOG_DEBUG, LOG_INFO, LOG_WARNING}) {
    if (Logger::Enabled(level)) return level;
  }
  return LOG_ERROR;
}

// Needs a filled g_bridge. An exception from the Python function is reported here and not passed
// on, so callers cannot tell that it failed. A null arguments means a call without any.
void Call(const char* function, PyObject* arguments) {
  PyObject* callable = PyDict_GetItemString(g_bridge->get(), function);  // borrowed
  PyRef result(callable ? PyObject_CallObject(callable, arguments) : nullptr);
  if (!result) {
    LogWarning("Python's logging and warnings could not be connected to the log:");
    ReportPythonException();
  }
}

// Runs the bridge's code into a namespace of its own; false with the failure logged.
bool MakeBridge() {
  PyRef globals(PyDict_New());
  PyRef code(Py_CompileString(kBridge, "<tarn logging>", Py_file_input));
  // A bare dict lacks the builtins the code uses, such as getattr. The __name__ set here becomes
  // the __module__ of the bridge's functions, by which uninstall tells its own basicConfig and
  // showwarning from replacements a script made later.
  if (!globals || !code || PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
      PyDict_SetItemString(globals.get(), "__name__", PyRef(PyUnicode_FromString("tarn.logging")).get()) < 0) {
    PyErr_Clear();
    return false;
  }
  // One dict serves as globals and locals, so the functions and _handler land where the functions
  // themselves, and Call, look them up.
  PyRef ran(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) {
    LogWarning("Python's logging and warnings could not be connected to the log:");
    ReportPythonException();
    return false;
  }
  *g_bridge = std::move(globals);
  // Reached only after the code ran to its end; a failed attempt leaves g_bridge empty, and the
  // next Install tries again.
  return true;
}

}  // namespace

void Install() noexcept {
  if (g_installed) return;
  if (!*g_bridge && !MakeBridge()) return;
  // Stays set even if the call below fails, so the attempt is not repeated before an Uninstall.
  g_installed = true;
  // The parentheses make a one-element tuple, which PyObject_CallObject requires; "i" alone would
  // give a plain int.
  PyRef arguments(Py_BuildValue("(i)", TarnLevel()));
  if (arguments) Call("install", arguments.get());
  if (PyErr_Occurred()) PyErr_Clear();
}

// The last user also puts the root level back, if it is still the one set. Lowered from 30 to 20
// and then by another copy to 10, the handler holds (30, 10), so 30 returns.
void Uninstall() noexcept {
  if (!g_installed) return;
  g_installed = false;
  Call("uninstall", nullptr);
  if (PyErr_Occurred()) PyErr_Clear();
}

}  // namespace ScriptLogging
