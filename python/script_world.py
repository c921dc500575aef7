# The script's world: what the scripts of this process's library copies add to the running
# interpreter, and its end at Cleanup as an interpreter shutdown would end it for them.
#
# Kept in the interpreter, not in the library, so that every copy of the library sharing the
# interpreter works on one world. Runs as a module of its own that sys.modules never holds; the
# library calls join, name_script, forget, leave and process_exit. Its __builtins__ is
# a copy of the interpreter's, made before any script ran.

import atexit, gc, io, os, sys, time, weakref
from operator import attrgetter, is_
from importlib.machinery import EXTENSION_SUFFIXES, FileFinder
from types import ModuleType

# The interpreter's own builtins: set by the library before this code runs (the world's own
# __builtins__ is a copy of them); the builtins module's when this file is run on its own.
interpreter_builtins = globals().get('interpreter_builtins')
if interpreter_builtins is None:
    import builtins as _builtins_module
    interpreter_builtins = vars(_builtins_module)


# Set by the library before this code runs, in C since they run over every module of sys.modules
# and every name of the script's modules in each realization:
# - added_after(mapping, keys, values): the keys that follow `keys` in the dict's order when the
#   dict starts with exactly those items (the same key and value objects, in that order), else
#   None. A dict keeps its order: an item replaced stays in its place, one removed and put back
#   moves to the end.
# - drop_names(names, code_too): sets a module's names to None as an interpreter shutdown does,
#   so that what they hold is finalized now, in a definite order: names with one leading
#   underscore first, then the others; with `code_too` also its modules, classes and functions.
#   Keys that are not text, and __builtins__, stay.
# - instances_of(objects, types): the items of the list that are instances of one of the types,
#   by their type (never a __class__ of their own).

members = 0        # copies of the library whose script runs in the world
users = {}         # script module name: the members that import it
scripts = set()    # every script module name of the world
base = None        # the interpreter as the first world of the process found it (Base)
kept = set()       # top-level names whose packages earlier worlds kept whole
kept_names = set() # the names of their modules, as the last end found them
roots = None       # the Python installation's folders, each ending in a separator
installed = {}     # path: whether it lies in the installation
helpers = {}       # source file: bytecode, of the modules the last world read from the model's folder
start = None       # sys.modules as the world began: (its keys, their modules), in order
threads = None     # the threads alive when the world's first script was named
logs = None        # the state of every logger then (Logs)
streams = None     # sys.stdout and sys.stderr as the world's first script import found them
outlived = weakref.WeakSet()  # the threads that outlived their world
thread_hook = None # threading.excepthook as the world's first script was named
extensions = tuple(EXTENSION_SUFFIXES) + ('.so', '.pyd')
_module_dict = ModuleType.__dict__['__dict__'].__get__  # never runs a module's own __getattr__
_hooks = ('excepthook', 'unraisablehook', 'displayhook', 'breakpointhook')
_stream_names = ('stdin', 'stdout', 'stderr', '__stdin__', '__stdout__', '__stderr__')
_io_types = (io.TextIOWrapper, io.BufferedWriter, io.BufferedRandom, io.BufferedRWPair)


class Base:
    # What every world starts from, whatever the one before it left behind.
    def __init__(self):
        self.path = sys.path
        self.path_items = list(sys.path)
        self.meta_path = sys.meta_path
        self.meta_path_items = list(sys.meta_path)
        self.path_hooks = sys.path_hooks
        self.path_hooks_items = list(sys.path_hooks)
        self.importer_cache = sys.path_importer_cache
        self.file_loaders = next((list(f._loaders) for f in self.importer_cache.values()
                                  if type(f) is FileFinder and isinstance(getattr(f, '_loaders', None), list)), None)
        self.modules = dict(sys.modules)
        self.names = set(self.modules)
        self.builtins = interpreter_builtins  # set by the library: the interpreter's own
        self.builtins_items = dict(self.builtins)
        self.builtins_order = (tuple(self.builtins_items), tuple(self.builtins_items.values()))
        self.hooks = {name: getattr(sys, name, None) for name in _hooks}
        self.streams = {name: getattr(sys, name, None) for name in _stream_names}

    def restore_imports(self, here=None):
        path, meta_path, path_hooks = self.path, self.meta_path, self.path_hooks
        try:
            same = (sys.path is path and sys.meta_path is meta_path and sys.path_hooks is path_hooks
                    and path == self.path_items and meta_path == self.meta_path_items
                    and path_hooks == self.path_hooks_items)  # each item by identity first
        except Exception:
            same = False
        if not same:
            sys.path, sys.meta_path, sys.path_hooks = path, meta_path, path_hooks
            path[:], meta_path[:], path_hooks[:] = self.path_items, self.meta_path_items, self.path_hooks_items
        cache = self.importer_cache
        if sys.path_importer_cache is not cache:
            sys.path_importer_cache = cache
        # The finders of folders outside the installation go, but for the import system's own
        # finder of a folder that is still the one it lists: it is told to list it afresh.
        for key in _outside(cache):
            if not _reusable(key, cache[key], here):
                del cache[key]

    def restore_modules(self):
        global start
        modules = sys.modules
        added = added_after(modules, *start) if start is not None else None
        if added is not None:  # what the world began with is there, in place: the base's modules too
            if added:
                start = None  # the next to begin notes what is there now
            return
        start = None
        try:
            if self.modules.items() <= modules.items():  # each value by identity first
                return
        except Exception:
            pass
        for name, module in self.modules.items():
            if modules.get(name) is not module:
                modules[name] = module

    def restore_builtins(self):
        names, items = self.builtins, self.builtins_items
        if added_after(names, *self.builtins_order) != []:  # not the same items, in their order
            try:
                same = names == items  # each value by identity first
            except Exception:
                same = False
            if not same:
                for key in [key for key in names if key not in items]:
                    del names[key]
                names.update(items)
        _put_back(self.hooks, _get_hooks)

    def restore_streams(self):
        _put_back(self.streams, _get_streams)

    def restore(self):
        self.restore_imports()
        self.restore_modules()
        self.restore_builtins()
        self.restore_streams()


_get_hooks = attrgetter(*_hooks)
_get_streams = attrgetter(*_stream_names)


def _put_back(saved, get):
    # Sets each attribute of sys that `saved` names back to its value unless all already hold it
    # (`get` takes them all from sys at once, in the order of `saved`).
    try:
        if all(map(is_, get(sys), saved.values())):
            return
    except Exception:
        pass
    for name, value in saved.items():
        if getattr(sys, name, None) is not value:
            setattr(sys, name, value)


class Logs:
    # The handlers, filters and levels of every logger, to put back at the end of the world.
    def __init__(self, logging):
        self.logging = logging
        manager = logging.Logger.manager
        self.disable = manager.disable
        self.state = {id(logger): (logger, list(logger.handlers), list(logger.filters), logger.level,
                                   logger.propagate, logger.disabled)
                      for logger in self._loggers()}

    def _loggers(self):
        return _all_loggers(self.logging)

    def restore(self):
        # A logger made during the run by a package that stays loaded keeps what it has: the
        # package set it up at its import, which is not run again. The next world starts from it.
        logging = self.logging
        changed = False
        for logger in self._loggers():
            known = self.state.get(id(logger))
            if known is None or known[0] is not logger:
                if isinstance(logger.name, str) and _lasting(logger.name.partition('.')[0]):
                    continue
                handlers, filters = [], []
                level = logging.WARNING if logger is logging.root else logging.NOTSET
                propagate, disabled = True, False
            else:
                _, handlers, filters, level, propagate, disabled = known
            for handler in [h for h in logger.handlers if h not in handlers]:
                logger.removeHandler(handler)
                if not getattr(handler, 'tarn_handler', False) and not _held(handler, logger):
                    try:
                        handler.flush()
                    finally:
                        handler.close()
            if logger.filters != filters:
                logger.filters[:] = filters
            if logger.level != level:
                logger.level = level
                changed = True
            logger.propagate, logger.disabled = propagate, disabled
        if logging.Logger.manager.disable != self.disable:
            logging.Logger.manager.disable = self.disable
            changed = True
        if changed:
            logging.Logger.manager._clear_cache()


def _all_loggers(logging):
    # The root logger and every logger made so far (not the placeholders of their parents).
    found = [logging.root]
    found.extend(value for value in list(logging.Logger.manager.loggerDict.values())
                 if isinstance(value, logging.Logger))
    return found


def _held(handler, leaving):
    # Whether a logger other than `leaving` still writes through the handler.
    return any(handler in logger.handlers for logger in _all_loggers(sys.modules.get('logging'))
               if logger is not leaving)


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
        if known:
            installed_paths.add(path)
    return known


installed_paths = set()  # the paths of `installed` that lie in the installation


def _outside(cache):
    # The keys of the importer cache that lie outside the installation.
    return [key for key in cache.keys() - installed_paths if not _installed(key)]


def _reusable(key, finder, here=None):
    # Whether the finder is the import system's own for the folder, made by the hooks that every
    # world starts with and still for the folder the key names (a relative key follows the
    # current directory).
    if type(finder) is not FileFinder or base.file_loaders is None:
        return False
    try:
        if finder._loaders != base.file_loaders:
            return False
        if key in ('', '.'):
            here = here or os.getcwd()
        elif isinstance(key, str) and os.path.isabs(key):
            here = key
        else:
            return False
        return finder.path == here
    except Exception:
        return False


# What a module of sys.modules is, for the decision to keep its package or end it.
EXTENSION, INSTALLED, OWN, OTHER = range(4)


def _kind(module):
    if not issubclass(type(module), ModuleType):
        return OTHER  # a lazy loader's object, a plugin registry: ends with its package
    names = _module_dict(module)
    file = names.get('__file__')
    if isinstance(file, str):
        if file.endswith(extensions):
            return EXTENSION
        return INSTALLED if _normal(file).startswith(roots) else OWN
    path = names.get('__path__')
    if path is not None and file is None:
        try:
            places = [p for p in list(path) if isinstance(p, str)]
        except Exception:
            return OWN
        return INSTALLED if places and all(_installed(_normal(p)) for p in places) else OWN
    spec = names.get('__spec__')
    if type(spec).__name__ == 'ModuleSpec' and spec.origin in ('built-in', 'frozen'):
        return EXTENSION
    return OWN  # made by the script itself


def _lasting(name):
    # Whether the name was in sys.modules before the world began, or names a module of a package
    # that an earlier world kept whole.
    return name in base.names or name in kept or name in kept_names


def _added_names():
    # The names of sys.modules that the world added.
    modules = sys.modules
    added = added_after(modules, *start) if start is not None else None
    if added is None:  # the world changed what it began with: every name is looked at
        added = [name for name in modules.keys() - base.names if not (name in kept or name in kept_names)]
    return added


def _ended_names():
    # The names of sys.modules that the world added and that end with it: the script modules,
    # and every top-level package that holds no extension module and nothing from the
    # installation, whole.
    modules = sys.modules
    groups = {}
    for name in _added_names():
        if isinstance(name, str) and name not in scripts and not _lasting(name):
            groups.setdefault(name.partition('.')[0], []).append(name)
    ended = [name for name in scripts if name in modules and name not in base.names]
    for top, names in groups.items():
        if _lasting(top):
            kept_names.update(names)
            continue
        kinds = set()
        for name in names:
            try:
                kinds.add(_kind(modules[name]))
            except Exception:
                kinds.add(OTHER)
        if EXTENSION in kinds or INSTALLED in kinds:
            kept.add(top)
            kept_names.update(names)
        else:
            ended.extend(names)
    return ended


def _flush_files():
    # A file whose holder is part of a reference cycle would be finalized by the collector with
    # the cycle, its raw file possibly closed before its buffer is written: every open buffered
    # file made since the world began (older objects are frozen) is flushed first.
    failures = []
    for item in instances_of(gc.get_objects(), _io_types):
        try:
            if not item.closed:
                item.flush()
        except ValueError:
            pass  # detached or closed meanwhile
        except Exception as error:
            failures.append(error)
    item = None
    if failures:
        raise failures[0]


class _Unraisable:
    # Takes the exceptions that exit callbacks raise, to report them as the step's failures
    # instead of printing them. SystemExit is ignored there, as at an interpreter's exit.
    def __init__(self, failures, step, previous):
        self.failures, self.step, self.previous = failures, step, previous

    def __call__(self, info):
        error = info.exc_value
        if error is None and info.exc_type is not None:
            error = info.exc_type()
        if isinstance(error, SystemExit):
            return
        if not isinstance(error, BaseException) or self.previous is None:
            if self.previous is not None:
                self.previous(info)
            return
        if info.exc_traceback is not None and error.__traceback__ is None:
            error = error.with_traceback(info.exc_traceback)
        self.failures.append((self.step, error))


class End:
    # The steps that end a world; each runs whatever an earlier one raised.
    def __init__(self, signalled):
        self.failures = []    # (step, exception or None for a tarn.error)
        self.survivors = []   # names of the non-daemon threads still running
        self.signalled = signalled

    def step(self, name, function, *arguments):
        try:
            function(*arguments)
        except BaseException as error:
            self.failures.append((name, error))
        if self.signalled is not None and self.signalled():
            self.failures.append((name, None))
            self.signalled = None  # the first tarn.error is the one reported

    def wait_for_threads(self, timeout):
        threading = sys.modules.get('threading')
        if threading is None or threads is None:
            return
        current = threading.current_thread()
        mine = [t for t in threading.enumerate() if t not in threads and t is not current]
        clock = time.monotonic
        deadline = clock() + timeout
        for thread in mine:
            if not thread.daemon:
                thread.join(max(0.0, deadline - clock()))
        for thread in mine:
            if thread.is_alive():
                outlived.add(thread)
                if not thread.daemon:
                    self.survivors.append(thread.name)
        if thread_hook is not None:
            threading.excepthook = thread_hook
        if outlived:
            _quiet_outlived(threading)

    def run(self, timeout):
        global logs, streams, threads, thread_hook
        end = self
        # The installation's own code runs from here on (threading, atexit, logging): it needs the
        # builtins that the script may have replaced.
        end.step('builtins', base.restore_builtins)
        end.step('threads', end.wait_for_threads, timeout)
        end.step('exit callbacks', _exit_callbacks, end.failures)
        ended = []
        end.step('modules', lambda: ended.extend(_ended_names()))
        end.step('logging', lambda: logs is not None and logs.restore())
        named = []
        for name in ended:
            module = sys.modules.get(name)
            if issubclass(type(module), ModuleType):  # type(): never a __class__ of its own
                named.append((name, module))
        try:
            here = os.getcwd()
        except OSError:
            here = None  # the steps that need it say why
        end.step('bytecode', _note_helpers, named, here)
        modules = [module for _, module in named]
        named = None
        # The modules' data goes first, the most recently imported first, while their functions,
        # classes and modules are still there for the finalizers that it runs; then the rest.
        for code_too in (False, True):
            for module in reversed(modules):
                end.step('modules', drop_names, _module_dict(module), code_too)
        end.step('files', _flush_files)
        end.step('modules', _forget_all, ended)
        modules = module = None
        end.step('import system', base.restore_imports, here)
        end.step('modules', base.restore_modules)
        end.step('builtins', base.restore_builtins)
        end.step('collection', gc.collect)
        end.step('files', _flush_std)
        # Last, so that what the finalizers print still reaches the streams the script had.
        if streams is not None:
            end.step('streams', _put_streams, streams)
        logs = streams = threads = thread_hook = None
        return self


def _exit_callbacks(failures):
    # What a finalizer raises meanwhile is printed as usual; what a callback raises fails the step.
    count = getattr(atexit, '_ncallbacks', None)
    if count is not None and not count():
        return
    hook = sys.unraisablehook
    sys.unraisablehook = _Unraisable(failures, 'exit callbacks', hook)
    try:
        atexit._run_exitfuncs()
    finally:
        sys.unraisablehook = hook


def _forget_all(names):
    modules = sys.modules
    for name in names:
        modules.pop(name, None)


def _flush_std():
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass


def _put_streams(saved):
    sys.stdout, sys.stderr = saved


def _quiet_outlived(threading):
    # A thread that outlives its world dies at its next step without its module's names; what it
    # raised then belongs to no run, and is not printed into the next one's log.
    previous = threading.excepthook
    if getattr(previous, 'tarn_quiet', False):
        return

    def excepthook(args):
        if args.thread is not None and args.thread in outlived:
            return
        previous(args)

    excepthook.tarn_quiet = True
    threading.excepthook = excepthook


def _note_helpers(modules, here=None):
    # Modules that the model's folder (the current directory, on sys.path) gave, whose bytecode
    # is checked before the next import.
    here = here or os.getcwd()
    for name, module in modules:
        names = _module_dict(module)
        file, cached = names.get('__file__'), names.get('__cached__')
        if not isinstance(file, str) or not isinstance(cached, str) or not isinstance(name, str):
            continue
        key = (here, name, file, cached)
        place = _places.get(key)
        if place is None:
            place = _places[key] = _place(here, name, file, cached)
        if place:
            helpers[place[0]] = place[1]


_places = {}  # (folder, name, file, bytecode): what _place found


def _place(here, name, file, cached):
    # The module's file and bytecode when the model's folder gave them, else ().
    here = _normal(here)
    relative = os.path.join(here, *name.split('.'))
    file, cached = _normal(file), _normal(cached)
    if file in (relative + '.py', os.path.join(relative, '__init__.py')) and not file.startswith(roots) \
            and cached.startswith(os.path.join(here, '')):
        return (file, cached)
    return ()


def _check_helpers():
    # Cached bytecode is checked against its source by whole seconds and size only. A source
    # changed after its bytecode was written (the change time counts: it cannot be set back)
    # may hold an edit that the bytecode misses; such bytecode is removed.
    for file, cached in list(helpers.items()):
        try:
            stat = os.stat(file)
            if max(stat.st_mtime_ns, stat.st_ctime_ns) > os.stat(cached).st_mtime_ns:
                os.remove(cached)
        except OSError:
            pass
    helpers.clear()


def forget(name):
    # Takes a script module of this world out of sys.modules, so the next import reads it afresh.
    if base is None or name in base.modules:
        return
    sys.modules.pop(name, None)


def join():
    global members, base, roots
    if members == 0:
        if base is None:
            roots = _installation()
            base = Base()
        else:
            # Whatever the last world or its threads left, this one starts as the first did.
            base.restore()
        # What exists now (the interpreter, NumPy, what outlived the last world: the packages
        # kept whole) lives on; leaving it out of every later collection keeps the end of each
        # run quick.
        gc.collect()
        gc.freeze()
        _begin()
    members += 1


def _begin():
    # Notes sys.modules as the world begins (unless the last did and nothing changed since), to
    # find what it adds, and what it changes, quickly.
    global start
    if start is None:
        modules = sys.modules
        start = (tuple(modules), tuple(modules.values()))


def name_script(name, previous):
    global streams, logs, threads, thread_hook
    if streams is None:
        # As the script's import finds them, the library's own (to the log) in place.
        streams = (sys.stdout, sys.stderr)
        logging = sys.modules.get('logging')
        logs = Logs(logging) if logging is not None else None
        threading = sys.modules.get('threading')
        threads = set(threading.enumerate()) if threading is not None else set()
        thread_hook = getattr(threading, 'excepthook', None)
        _check_helpers()
    if previous:
        _leave_script(previous)
    users[name] = users.get(name, 0) + 1
    scripts.add(name)
    # A fresh import must see files created or changed since the last one.
    cache = sys.path_importer_cache
    for key in _outside(cache):
        finder = cache.get(key)
        if finder is not None and hasattr(finder, 'invalidate_caches'):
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


def leave(name, timeout, signalled):
    # Returns the failures of the world's end as (step, exception or None for a tarn.error), and
    # the names of the non-daemon threads it left running.
    global members
    members -= 1
    if name:
        _leave_script(name)
    if members > 0:
        # The others go on in this world; only this copy's script is read afresh next time.
        if name and name not in users:
            forget(name)
        return [], []
    try:
        end = End(signalled).run(timeout)
    finally:
        users.clear()
        scripts.clear()
    return end.failures, end.survivors


def process_exit(timeout, signalled):
    # The process ends without a Cleanup: the world ends now, while the interpreter is alive.
    global members
    if members <= 0:
        return [], []
    members = 1
    return leave('', timeout, signalled)
