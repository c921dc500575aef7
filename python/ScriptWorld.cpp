// The script's world: what the scripts of this process's library copies have added to the
// running interpreter since the first of them was imported, and its end at Cleanup.
#include "ScriptWorld.h"

#include <Python.h>

#include "NoDestructor.h"
#include "PyRef.h"
#include "PythonError.h"

namespace ScriptWorld {

namespace {

// Kept in the interpreter, not in this library, so that every copy of the library sharing the
// interpreter works on one world. Runs as a module of its own that sys.modules never holds.
constexpr const char* kSource = R"PY(
import atexit, gc, os, sys
from importlib.machinery import EXTENSION_SUFFIXES
from types import BuiltinFunctionType, FunctionType, ModuleType

members = 0        # copies of the library whose script runs in the world
users = {}         # script module name: the members that import it
scripts = set()    # every script module name of the world
before = None      # the names in sys.modules before the world began
saved = None       # sys.path and the import hooks as they were before the world began
streams = None     # sys.stdout and sys.stderr as the world's first script import found them
roots = None       # the Python installation's folders, each ending in a separator
installed = {}     # path: whether it lies in the installation
sources = {}       # script module name: its file, its bytecode's, and the file's time and size
extensions = tuple(EXTENSION_SUFFIXES) + ('.so', '.pyd')

def _normal(path):
    return os.path.normcase(os.path.abspath(path))

def _folder(path):
    return os.path.join(_normal(path), '')

def _installation():
    prefixes = tuple({_folder(p) for p in (sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix) if p})
    folders = {_folder(e) for e in sys.path if isinstance(e, str) and os.path.isabs(e)}
    # A site-packages folder added for an environment counts wherever it lies.
    found = {f for f in folders
             if f.startswith(prefixes) or os.path.basename(f[:-1]) in ('site-packages', 'dist-packages')}
    site = sys.modules.get('site')
    for ask in ('getsitepackages', 'getusersitepackages'):
        try:
            more = getattr(site, ask)()
            found.update(_folder(f) for f in ([more] if isinstance(more, str) else more))
        except Exception:
            pass
    return tuple(found)

def _installed(path):
    if not isinstance(path, str):
        return False
    known = installed.get(path)
    if known is None:
        known = installed[path] = os.path.isabs(path) and _folder(path).startswith(roots)
    return known

def _users_own(module):
    # A pure-Python module (or namespace package) from outside the installation.
    if not isinstance(module, ModuleType):
        return False
    names = module.__dict__
    file = names.get('__file__')
    if isinstance(file, str):
        return not file.endswith(extensions) and not _normal(file).startswith(roots)
    path = names.get('__path__')
    if file is not None or path is None:
        return False
    try:
        places = list(path)
    except Exception:
        return False
    return bool(places) and all(isinstance(p, str) and not _installed(_normal(p)) for p in places)

def imported(name):
    # Notes the source file of a script found in the model's folder (the current directory) as
    # it was imported. Only there is cached bytecode ever removed.
    module = sys.modules.get(name)
    names = getattr(module, '__dict__', None)
    if not isinstance(names, dict):
        return
    file, cached = names.get('__file__'), names.get('__cached__')
    if not isinstance(file, str) or not isinstance(cached, str):
        return
    here = _normal(os.getcwd())
    relative = os.path.join(here, *name.split('.'))
    file, cached = _normal(file), _normal(cached)
    if file not in (relative + '.py', os.path.join(relative, '__init__.py')) or file.startswith(roots):
        return
    if not cached.startswith(os.path.join(here, '')):
        return
    try:
        stat = os.stat(file)
    except OSError:
        return
    sources[name] = (file, cached, stat.st_mtime_ns, stat.st_size)

def _check_bytecode(name):
    # Cached bytecode is checked against its source by whole seconds and size only: after an
    # edit that kept both, it would run the old code. Such bytecode is removed.
    known = sources.pop(name, None)
    if known is None:
        return
    file, cached, mtime, size = known
    try:
        stat = os.stat(file)
        if (stat.st_mtime_ns, stat.st_size) != (mtime, size):
            os.remove(cached)
    except OSError:
        pass

def forget(name):
    # Takes a script module of this world out of sys.modules, so the next import reads it afresh.
    module = sys.modules.get(name)
    if module is None or before is None or name in before:
        return
    del sys.modules[name]

def _drop(module, keep):
    # Sets the module's names to None as an interpreter shutdown does, so that what they hold is
    # finalized now, in a definite order, and not left to the collector (which may close a
    # file before flushing it): names with one leading underscore first, then the others.
    names = module.__dict__
    for first in (True, False):
        for key in list(names):
            if key == '__builtins__' or not isinstance(key, str):
                continue
            if first != (key[:1] == '_' and key[1:2] != '_'):
                continue
            if not keep(names[key]):
                names[key] = None

def join():
    global members, before, saved, streams, roots
    if members == 0:
        if roots is None:
            roots = _installation()
            # What exists now lives as long as the interpreter; leaving it out of every later
            # collection keeps the end of each run quick.
            gc.collect()
            gc.freeze()
        before = set(sys.modules)
        saved = (list(sys.path), list(sys.meta_path), list(sys.path_hooks))
        streams = None
    members += 1

def name_script(name, previous):
    global streams
    if streams is None:
        # As the script's import finds them, the library's own (to the log) in place.
        streams = (sys.stdout, sys.stderr)
    if previous:
        _leave_script(previous)
    users[name] = users.get(name, 0) + 1
    scripts.add(name)
    _check_bytecode(name)
    # A fresh import must see files created or changed since the last one.
    for key, finder in list(sys.path_importer_cache.items()):
        if finder is not None and not _installed(key) and hasattr(finder, 'invalidate_caches'):
            try:
                finder.invalidate_caches()
            except Exception:
                pass

def _leave_script(name):
    count = users.get(name, 0) - 1
    if count > 0:
        users[name] = count
    else:
        users.pop(name, None)

def leave(name):
    global members, before, saved, streams
    members -= 1
    if name:
        _leave_script(name)
    if members > 0:
        # The others go on in this world; only this copy's script is read afresh next time.
        if name and name not in users:
            forget(name)
        return
    try:
        _end(before, saved, streams)
    finally:
        users.clear()
        scripts.clear()
        before = saved = streams = None

def _end(before, saved, streams):
    try:
        atexit._run_exitfuncs()
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except BaseException:
                pass
    ended = [module for name, module in list(sys.modules.items())
             if name not in before and (name in scripts or _users_own(module))]
    path, meta_path, path_hooks = saved
    sys.path[:] = path
    sys.meta_path[:] = meta_path
    sys.path_hooks[:] = path_hooks
    for key in [key for key in sys.path_importer_cache if not _installed(key)]:
        del sys.path_importer_cache[key]
    ended = [module for module in ended if isinstance(module, ModuleType)]
    # The modules' data goes first, the most recently imported first, while their functions,
    # classes and modules are still there for the finalizers that it runs; then the rest.
    for module in reversed(ended):
        _drop(module, _is_code)
    for module in reversed(ended):
        _drop(module, _never)
    ids = {id(module) for module in ended}
    for name, module in list(sys.modules.items()):
        if id(module) in ids:
            del sys.modules[name]
    ended = module = None
    gc.collect()
    # Last, so that what the finalizers print still reaches the streams the script had.
    if streams is not None:
        sys.stdout, sys.stderr = streams

def _is_code(value):
    return isinstance(value, (ModuleType, type, FunctionType, BuiltinFunctionType))

def _never(value):
    return False
)PY";

// Copies that use the same key share one world. The first to call Ready stores its module here and
// later copies call that module's functions, whatever their own kSource says, so a change to a
// function's name or arguments needs a different key.
constexpr const char* kWorldKey = "tarn.script_world.1";

// Strong references, filled together by Ready or left empty, so a non-null `join` means that the
// other four are set too.
struct Functions {
  PyRef join, name_script, imported, leave, forget;
};

// Never destroyed: releasing them at process exit could run Python code on a dying process.
NoDestructor<Functions> g_functions;
// Handed to the next name_script as `previous`, so the world can take back this copy's count on
// the old name. While it is empty, the Python side's `if previous` and `if name` tests skip that
// step.
NoDestructor<std::string> g_script;  // this copy's script module name, once named

Functions& World() { return *g_functions; }

// The world's `members` counts copies, not calls; this flag keeps a repeated Join or Leave from
// changing it twice.
bool g_member = false;  // whether this copy has joined the world

// The world's functions, made by the first copy to ask and kept in the interpreter's own
// dictionary for the others. False with a Python exception set when they cannot be made.
bool Ready() {
  Functions& f = World();
  if (f.join) return true;
  // Needs the GIL, like the rest of this function: PyInterpreterState_Get reads the calling
  // thread's state.
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  if (!shared) return false;
  // A missing key gives null without raising an exception, which here means that no copy has made
  // the world yet.
  PyObject* module = PyDict_GetItemString(shared, kWorldKey);  // borrowed
  // Owns a newly made module until this function returns, so the early returns below release a
  // half-built one. `module` itself stays a borrowed pointer on both paths.
  PyRef made;
  if (!module) {
    // PyModule_New does not register the module in sys.modules. The world's end picks the modules
    // it empties from there, so it cannot come upon its own globals and set them to None while
    // running.
    made = PyRef(PyModule_New("tarn_script_world"));
    if (!made) return false;
    PyObject* names = PyModule_GetDict(made.get());  // borrowed
    // A new module's dictionary has no `__builtins__`, and the source needs them for its import
    // statements and for names such as `set` and `isinstance`.
    if (PyDict_SetItemString(names, "__builtins__", PyEval_GetBuiltins()) < 0) return false;
    // Py_file_input compiles a whole run of statements, not a single expression. The name in angle
    // brackets stands as the file name in tracebacks from this source.
    PyRef code(Py_CompileString(kSource, "<tarn script world>", Py_file_input));
    if (!code) return false;
    // One dictionary serves as globals and locals, so the top-level functions become attributes of
    // the module and the `global` statements in join and leave reach the same variables. Running
    // the source only defines things; `members` is still 0 afterwards.
    PyRef done(PyEval_EvalCode(code.get(), names, names));
    // Published only once the source has run to its end. After a failure the dictionary has no
    // entry, and the next call of Ready starts again from nothing.
    if (!done || PyDict_SetItemString(shared, kWorldKey, made.get()) < 0) return false;
    module = made.get();
  }
  // Filled by position, so the order must match the declaration in Functions. All five fields have
  // the same type: swapping two would still compile and would then call the wrong Python function.
  Functions loaded{PyRef(PyObject_GetAttrString(module, "join")), PyRef(PyObject_GetAttrString(module, "name_script")),
                   PyRef(PyObject_GetAttrString(module, "imported")), PyRef(PyObject_GetAttrString(module, "leave")),
                   PyRef(PyObject_GetAttrString(module, "forget"))};
  // Checked before `f` is touched, because the shortcut at the top of Ready tests `join` alone and
  // takes the others for granted.
  if (!loaded.join || !loaded.name_script || !loaded.imported || !loaded.leave || !loaded.forget) return false;
  f = std::move(loaded);
  return true;
}

// Calls one of the world's functions; a failure is logged with its traceback and cleared.
void Call(PyRef Functions::*function, const char* format = nullptr, const char* a = nullptr,
          const char* b = nullptr) {
  // The public functions return nothing, so a world that cannot be made shows up in the log and
  // not at the caller. The next call tries again.
  if (!Ready()) {
    ReportPythonException();
    return;
  }
  // Callers name a field, not a PyRef, because the field may be empty until Ready has run; it is
  // read only here, after that. The pointer is borrowed from g_functions, which keeps the function
  // alive during the call.
  PyObject* callable = (World().*function).get();
  // "s" takes `a` alone and leaves the extra `b` unread; "ss" takes both. The strings are decoded
  // as UTF-8, so a name that is not valid UTF-8 ends as a reported exception.
  PyRef result(format ? PyObject_CallFunction(callable, format, a, b) : PyObject_CallNoArgs(callable));
  if (!result) ReportPythonException();
}

}  // namespace

// Must come before the script's import: the first copy to join records sys.modules, sys.path and
// the import hooks, and modules already present then are neither forgotten nor emptied later. With
// two copies, the first takes `members` from 0 to 1 and makes this record; the second takes it to
// 2 and leaves the record alone.
void Join() {
  if (g_member) return;
  Call(&Functions::join);
  g_member = true;
}

// Belongs just before the import, since it removes stale bytecode and clears the finders' caches
// that the import would use. Going from "a" to "b" turns `users` from {a: 1} into {b: 1}, while
// `scripts` keeps both names for the world's end. Naming "a" again leaves its count at 1.
void NameScript(const std::string& module_name) {
  // The old name has to be passed before it is overwritten below; otherwise its count in `users`
  // would not drop and the module would still look in use.
  Call(&Functions::name_script, "ss", module_name.c_str(), g_script->c_str());
  *g_script = module_name;
}

// Belongs after a successful import, as it looks the module up in sys.modules and notes its file's
// time in nanoseconds and its size. If a 120-byte script is saved again 0.3 seconds later, still
// at 120 bytes, the next NameScript sees a different time and removes the bytecode.
void Imported(const std::string& module_name) { Call(&Functions::imported, "s", module_name.c_str()); }

// Does nothing for a name that sys.modules held before the world began, or while no world is
// running. The counts in `users` stay as they are.
void Forget(const std::string& module_name) { Call(&Functions::forget, "s", module_name.c_str()); }

// While other copies remain, the script module is dropped from sys.modules only if none of them
// uses it. With two copies on "model", the first Leave lowers its count from 2 to 1 and keeps the
// module; the second brings `members` to 0 and ends the world. The Python functions and the noted
// source files outlast that, for the next run.
void Leave() {
  if (!g_member) return;
  // Cleared before the call, which can run exit functions and finalizers: a Leave reached from
  // there returns at once and does not lower `members` again.
  g_member = false;
  // The local copy keeps the text alive for the call, while g_script is already empty for the next
  // run.
  const std::string script = std::move(*g_script);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  g_script->clear();
  // If an exit function raises, the exception is reported here, and the `finally` in the Python
  // leave has still reset the world's records, so a later Join starts a new one.
  Call(&Functions::leave, "s", script.c_str());
}

}  // namespace ScriptWorld
