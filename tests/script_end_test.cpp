// The end of a run is complete, and nothing a script does there breaks the next run. Each case is
// a script as modellers write them; it runs three times in one process (Initialize, two
// Calculates, Cleanup), then once more in a new process that exits without a Cleanup. Each
// checks what its file holds after the runs and after the exit, the statuses and results of
// every run, and the lines of the log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn_test;

// Logs what out.txt held when the script was imported.
const char* const kPrelude = R"PY(import os, sys, tarn

if os.path.exists("out.txt"):
    with open("out.txt") as f:
        tarn.log("out.txt at import: %r" % f.read())
)PY";

struct EndCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // beside model.py
  std::string script;                                      // after kPrelude; defines calc(x)
  std::vector<double> outputs;                             // of Calculate 1 and 2, in every run
  int cleanup_status = 0;                                  // of every run's Cleanup
  std::string after_runs;                                  // out.txt after the three runs
  std::string after_exit;                                  // out.txt after the exit without Cleanup
  Lines lines = {};                                        // in the three runs' log
  std::vector<std::pair<std::string, std::size_t>> counted = {};  // lines and how often they appear
  std::vector<std::string> absent = {};                    // text no line of the log holds
  Lines exit_lines = {};                                   // in the exit's log
  json config = json::object();                            // keys added to the configuration
  // Prepares the folder; a non-empty result skips the case with that reason.
  std::function<std::string(Scenario&)> prepare = nullptr;
  bool bytecode = false;  // written (PYTHONDONTWRITEBYTECODE unset)
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

const std::string kCleanupFine = "INFO: Tarn session finished successfully";
const std::string kLostNothing = "INFO: out.txt at import: '1\\n2\\n'";

// A copy of an installed package, in a folder the script puts on sys.path.
std::string CopyPackage(Scenario& s, const fs::path& from, const std::string& name) {
  if (!fs::is_directory(from)) return from.string() + " is not installed here";
  fs::create_directories(s.dir() / "vendor");
  fs::copy(from, s.dir() / "vendor" / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return "";
}

// A small package whose C part is a copy of an extension module of the standard library.
std::string StandIn(Scenario& s) {
  const fs::path dynload = fs::path(TARN_PYTHON_STDLIB) / "lib-dynload";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dynload, error)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("xxlimited.", 0) == 0) {
      fs::create_directories(s.dir() / "vendor" / "standin");
      fs::copy_file(entry.path(), s.dir() / "vendor" / "standin" / file, fs::copy_options::overwrite_existing);
      return "";
    }
  }
  return "no xxlimited extension module in " + dynload.string();
}

const char* const kRecorder = R"PY(
class Recorder:
    # Keeps a dict of its own bound methods: part of a reference cycle.
    def __init__(self, path):
        self.file = open(path, "w")
        self.actions = {"write": self.write}
    def write(self, x):
        self.file.write("%g\n" % x)

recorder = Recorder("out.txt")

def calc(x):
    recorder.actions["write"](x)
    return (x,)
)PY";

std::vector<EndCase> EndCases() {
  return {
      {"FileHeldInAReferenceCycle", {}, kRecorder, {1, 2}, 0, "1\n2\n", "1\n2\n", {kLostNothing, kCleanupFine}},
      {"UnflushedFileAndExitCallback",
       {},
       R"PY(import atexit
out = open("out.txt", "w")
atexit.register(lambda: out.write("bye\n"))

def calc(x):
    out.write("%g\n" % x)
    return (x,)
)PY",
       {1, 2},
       0,
       "1\n2\nbye\n",
       "1\n2\nbye\n",
       {"INFO: out.txt at import: '1\\n2\\nbye\\n'"},
       {},
       {},
       {"INFO: The process is ending without a Cleanup: the script's run ends now."}},
      {"UnflushedFileWithTheLockReleasedBetweenCalls",
       {},
       "out = open(\"out.txt\", \"w\")\n\ndef calc(x):\n    out.write(\"%g\\n\" % x)\n    return (x,)\n",
       {1, 2},
       0,
       "1\n2\n",
       "1\n2\n",
       {kLostNothing, kCleanupFine},
       {},
       {},
       {"INFO: The process is ending without a Cleanup: the script's run ends now."},
       json{{"release_gil_between_calls", true}}},
      {"PackageWithACPartFromAFolderOnSysPath",
       {{"vendor/standin/__init__.py",
         "from . import xxlimited\nwith open('out.txt', 'a') as f:\n    f.write('imported\\n')\n"}},
       R"PY(sys.path.insert(0, os.path.abspath("vendor"))
import standin

def calc(x):
    return (x + len(standin.xxlimited.__name__),)
)PY",
       {18, 19},
       0,
       "imported\n",
       "imported\n",
       {"INFO: out.txt at import: 'imported\\n'"},
       {},
       {},
       {},
       json::object(),
       [](Scenario& s) {
         std::string skip = StandIn(s);
         // Written once: the kept package is never imported again, so its line stays alone.
         s.WriteFile("out.txt", "");
         return skip;
       }},
      {"PyYamlFromAFolderOnSysPath",
       {},
       R"PY(sys.path.insert(0, os.path.abspath("vendor"))
import yaml

def calc(x):
    text = yaml.dump({"x": x}, Dumper=yaml.CDumper)
    with open("out.txt", "w" if x == 1.0 else "a") as f:
        f.write(text)
    return (yaml.load(text, Loader=yaml.CLoader)["x"],)
)PY",
       {1, 2},
       0,
       "x: 1.0\nx: 2.0\n",
       "x: 1.0\nx: 2.0\n",
       {"INFO: out.txt at import: 'x: 1.0\\nx: 2.0\\n'"},
       {},
       {"EmitterError"},
       {},
       json::object(),
       [](Scenario& s) {
         std::string skip = CopyPackage(s, "/usr/lib/python3/dist-packages/yaml", "yaml");
         if (!skip.empty()) return "PyYAML (Debian's python3-yaml) is missing: " + skip;
         return std::string();
       }},
      {"NonModuleObjectInSysModules",
       {{"helper.py",
         "import sys\n\nclass Tally:\n    count = 0\n\nsys.modules.setdefault('tally', Tally())\n"}},
       R"PY(import helper
tally = sys.modules["tally"]

class Lazy:
    @property
    def __class__(self):
        raise RuntimeError("not loaded")

sys.modules["lazy_plugin"] = Lazy()

def calc(x):
    tally.count += 1
    return (tally.count,)
)PY",
       {1, 2},
       0,
       "",
       "",
       {kCleanupFine}},
      {"ObjectWhoseClassRaises",
       {},
       R"PY(class Lazy:
    @property
    def __class__(self):
        raise RuntimeError("not loaded")

proxy = Lazy()
calls = []

def calc(x):
    print("step", x)
    calls.append(x)
    return (len(calls),)
)PY",
       {1, 2},
       0,
       "",
       "",
       {"INFO: step 1.0", "INFO: step 2.0", kCleanupFine},
       {{"INFO: step 2.0", 3}},
       {"NoneType"}},
      {"ReplacesSysPathTarnStreamsAndBuiltins",
       {},
       R"PY(import builtins

def calc(x):
    result = (x * len([1, 2]),)
    print("step", x)
    if x == 2.0:
        sys.path = None
        sys.modules["tarn"] = None
        sys.stdout = None
        builtins.len = None
        del builtins.abs
    return result
)PY",
       {2, 4},
       0,
       "",
       "",
       {"INFO: step 1.0", kCleanupFine},
       {{"INFO: step 2.0", 3}},
       {"NoneType"}},
      {"HandlerOnTheRootLogger",
       {},
       R"PY(import logging
logging.getLogger().addHandler(logging.FileHandler("out.txt", mode="w"))
logging.getLogger("model").addFilter(lambda record: True)
logging.getLogger("model").setLevel(logging.DEBUG)

def calc(x):
    logging.warning("step %g", x)
    return (len(logging.getLogger().handlers) * 10 + len(logging.getLogger("model").filters),)
)PY",
       {21, 21},  // the library's handler and the script's; the script's filter
       0,
       "step 1\nstep 2\n",
       "step 1\nstep 2\n",
       {"INFO: out.txt at import: 'step 1\\nstep 2\\n'", kCleanupFine}},
      {"TarnErrorInAnExitCallback",
       {},
       R"PY(import atexit
atexit.register(lambda: tarn.error("late"))

def calc(x):
    return (x,)
)PY",
       {1, 2},
       1,
       "",
       "",
       {kFatal + "Tarn Error: late (signalled during Cleanup, in its step 'exit callbacks')"},
       {{kFatal + "Tarn Error: late (signalled during Cleanup, in its step 'exit callbacks')", 3}},
       {kCleanupFine},
       {"ERROR: late",
        "ERROR: Tarn Error: late (signalled at the process's exit without a Cleanup, in its step 'exit callbacks')"}},
      {"ExceptionInAnExitCallback",
       {},
       R"PY(import atexit

def goodbye():
    raise ValueError("no goodbye")

atexit.register(goodbye)

def calc(x):
    return (x,)
)PY",
       {1, 2},
       1,
       "",
       "",
       {"ERROR: Cleanup's step 'exit callbacks' failed:",
        kFatal + "Error: Cleanup failed in its step 'exit callbacks': ValueError: no goodbye"},
       {{"ERROR: Cleanup's step 'exit callbacks' failed:", 3}},
       {kCleanupFine}},
      {"TarnErrorInAFinalizer",
       {},
       R"PY(class Signals:
    def __del__(self):
        try:
            tarn.error("released")
        except RuntimeError:
            pass

held = Signals()

def calc(x):
    return (x,)
)PY",
       {1, 2},
       1,
       "",
       "",
       {kFatal + "Tarn Error: released (signalled during Cleanup, in its step 'modules')"},
       {},
       {kCleanupFine}},
      {"ThreadThatFinishesInTime",
       {},
       R"PY(import threading, time

def write_later():
    time.sleep(0.05)
    with open("out.txt", "w") as f:
        f.write("done\n")

def calc(x):
    if x == 2.0:
        threading.Thread(target=write_later, name="writer").start()
    return (x,)
)PY",
       {1, 2},
       0,
       "done\n",
       "done\n",
       {"INFO: out.txt at import: 'done\\n'", kCleanupFine},
       {},
       {"still running"},
       {},
       json{{"cleanup_thread_timeout_ms", 5000}}},
      {"ThreadLeftRunning",
       {},
       R"PY(import threading, time
beats = []

def beat():
    while True:
        time.sleep(0.005)
        beats.append(1)

def calc(x):
    if x == 1.0:
        threading.Thread(target=beat, name="beater").start()
    return (x,)
)PY",
       {1, 2},
       0,
       "",
       "",
       {"WARNING: The script's thread 'beater' is still running after Cleanup waited 100 ms for it; it is left "
        "running, and what it raises from now on is not logged."},
       {{"WARNING: The script's thread 'beater' is still running after Cleanup waited 100 ms for it; it is left "
         "running, and what it raises from now on is not logged.",
         3}},
       {"Traceback", "AttributeError", "Exception in thread"},
       {},
       json{{"cleanup_thread_timeout_ms", 100}}},
      {"FinderAndPathHook",
       {},
       R"PY(class Finder:
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        return None

def hook(entry):
    raise ImportError

sys.meta_path.insert(0, Finder)
sys.path_hooks.insert(0, hook)

def calc(x):
    return (len(sys.meta_path) * 100 + len(sys.path_hooks) + x * 0,)
)PY",
       {0, 0},  // set below from this Python's own lengths
       0,
       "",
       "",
       {kCleanupFine}},
      {"ModuleNamesEndInTheOrderOfAShutdown",
       {},
       R"PY(class Noted:
    def __init__(self, text):
        self.text = text
    def __del__(self):
        with open("out.txt", "a") as f:
            f.write(self.text + "\n")

public = Noted("public")
_private = Noted("private")

def calc(x):
    return (x,)
)PY",
       {1, 2},
       0,
       "private\npublic\nprivate\npublic\nprivate\npublic\n",
       "private\npublic\n",
       {kCleanupFine}},
      {"ChangesTarnsOwnLogHandler",
       {},
       R"PY(import logging

logging.getLogger().warning("the run begins")
for handler in logging.getLogger().handlers:
    handler.addFilter(lambda record: False)
    handler.setFormatter(logging.Formatter("changed %(message)s"))
    handler.setLevel(logging.CRITICAL)

def calc(x):
    return (x,)
)PY",
       {1, 2},
       0,
       "",
       "",
       {kCleanupFine},
       {{"WARNING: the run begins", 3}},
       {"changed"}},
      {"ImportsAnInstalledModuleAgain",
       {},
       R"PY(if not hasattr(os, "tarn_mark"):
    os.tarn_mark = "the installation's"
tarn.log("os at import: " + os.tarn_mark)
del sys.modules["os"]
import os as fresh_os
fresh_os.tarn_mark = "a copy"

def calc(x):
    return (x,)
)PY",
       {1, 2},
       0,
       "",
       "",
       {kCleanupFine},
       {{"INFO: os at import: the installation's", 3}},
       {"a copy"}},
      {"HelperRewrittenWithTheSameSizeInTheSameSecond",
       {{"helper.py", "VALUE = 1\n"}},
       R"PY(import helper

def calc(x):
    if x == 2.0:
        path = helper.__file__
        stat = os.stat(path)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("VALUE = 1", "VALUE = 2") if "VALUE = 1" in text else text.replace("VALUE = 2", "VALUE = 3"))
        os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1))
    return (helper.VALUE,)
)PY",
       {1, 1},  // in the first run; each later run sees the edit of the one before (checked below)
       0,
       "",
       "",
       {kCleanupFine},
       {},
       {},
       {},
       json::object(),
       nullptr,
       true},
  };
}

class ScriptEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ScriptEndTest, LeavesCompleteFilesAFreshNextRunAndATrueStatus) {
  const EndCase& c = GetParam();
  std::optional<ScopedEnv> bytecode;
  if (c.bytecode) bytecode.emplace("PYTHONDONTWRITEBYTECODE", std::nullopt);
  Scenario s;
  json config = ScalarConfig();
  for (const auto& [key, value] : c.config.items()) config[key] = value;
  s.WriteConfig(config);
  auto write_files = [&] {
    for (const auto& [path, text] : c.files) s.WriteFile(path, text);
    s.WriteScript(std::string(kPrelude) + c.script);
  };
  if (c.prepare) {
    const std::string skip = c.prepare(s);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  write_files();

  const json run = json::array({Step(0), Calc(1.0), Calc(2.0), Step(99)});
  json steps = json::array();
  for (int i = 0; i < 3; ++i) {
    for (const json& step : run) steps.push_back(step);
  }
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, steps.size()));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  std::vector<double> expected = c.outputs;
  if (std::string(c.name) == "FinderAndPathHook") expected = {r[1].outputs.at(0), r[1].outputs.at(0)};
  for (int run_index = 0; run_index < 3; ++run_index) {
    const std::size_t at = static_cast<std::size_t>(run_index) * 4;
    SCOPED_TRACE("run " + std::to_string(run_index + 1));
    EXPECT_EQ(r[at].status, 0) << r[at].raw.dump();
    for (std::size_t k : {1u, 2u}) {
      EXPECT_EQ(r[at + k].status, 0) << r[at + k].raw.dump();
      if (c.bytecode) {
        EXPECT_EQ(r[at + k].outputs, std::vector<double>{double(run_index + 1)}) << "the edit of the run before";
      } else {
        EXPECT_EQ(r[at + k].outputs, std::vector<double>{expected[k - 1]});
      }
    }
    EXPECT_EQ(r[at + 3].status, c.cleanup_status) << r[at + 3].raw.dump();
  }
  EXPECT_EQ(ReadText(s.dir() / "out.txt"), c.after_runs) << "after the runs";
  for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(lines, line)) << line;
  for (const auto& [line, count] : c.counted) EXPECT_EQ(CountLines(lines, line), count) << line;
  for (const std::string& text : c.absent) EXPECT_FALSE(HasLineContaining(lines, text)) << text;
  // Every run is summed up, one whose Cleanup failed too, and counts its own calls only.
  EXPECT_EQ(CountPrefixed(lines, "INFO: Run summary: 2 Calculate calls, none failed"), 3u);

  // A new process, which ends without a Cleanup.
  std::error_code ignored;
  fs::remove(s.dir() / "out.txt", ignored);
  fs::remove(s.dir() / "Tarn_log.txt", ignored);
  if (c.prepare) c.prepare(s);
  write_files();
  RunResult exited = s.Run(json::array({Step(0), Calc(1.0), Calc(2.0)}));
  ASSERT_TRUE(HostRanCleanly(exited, 3));
  EXPECT_EQ(ReadText(s.dir() / "out.txt"), c.after_exit) << "after the exit without a Cleanup";
  const Lines exit_lines = s.LogLines();
  SCOPED_TRACE("exit's log:\n" + Dump(exit_lines));
  for (const std::string& line : c.exit_lines) EXPECT_TRUE(HasLine(exit_lines, line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Table, ScriptEndTest, ::testing::ValuesIn(EndCases()), CaseName);

// The process exits from inside Python code: C's exit() called through ctypes in the script's
// function, at its import, or on one of its threads. The world is left alone, as python itself
// leaves it on such an exit: its frames are still running. The host exits with the code given,
// without a crash, and the log says why the run's end was not done.
struct ExitInsideCase {
  const char* name;
  std::string script;  // after kExitPrelude; defines calc(x)
  int exit_code;
  std::size_t results;  // the steps that gave a result before the exit
  json config = json::object();
};

void PrintTo(const ExitInsideCase& c, std::ostream* os) { *os << c.name; }

// An exit callback that would leave its mark in out.txt if the world's end ran.
const char* const kExitPrelude = R"PY(import atexit, ctypes, json, threading, time

def goodbye():
    with open("out.txt", "a") as f:
        f.write("bye\n")

atexit.register(goodbye)
)PY";

const std::string kExitInside =
    "WARNING: The process is exiting from inside the script's Python code (something it called ended the process), "
    "so the script's run ends without its end-of-run work: atexit callbacks do not run, and what the script wrote "
    "to files without flushing them may be lost.";

class ScriptEndTestExitInside : public ::testing::TestWithParam<ExitInsideCase> {};

TEST_P(ScriptEndTestExitInside, LeavesTheWorldAloneAndExitsWithTheCodeGiven) {
  const ExitInsideCase& c = GetParam();
  // Under AddressSanitizer: the objects of the Python frames still running at such an exit are
  // held on the interpreter's own frame stack, which LeakSanitizer does not scan, so its check at
  // the exit would count them as leaks (and change the exit code).
  std::optional<ScopedEnv> no_leak_check;
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    no_leak_check.emplace("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  Scenario s;
  json config = ScalarConfig();
  for (const auto& [key, value] : c.config.items()) config[key] = value;
  s.WriteConfig(config).WriteScript(std::string(kExitPrelude) + c.script);
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Calc(2.0), Step(99)}));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines) + "\nstderr:\n" + r.stderr_text);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.calls.size(), c.results);
  for (const CallResult& call : r.calls) EXPECT_EQ(call.status, 0) << call.raw.dump();
  EXPECT_EQ(CountLines(lines, kExitInside), 1u);
  for (const char* text : {"Traceback", "Error:", "The process is ending without a Cleanup", "still running"}) {
    EXPECT_FALSE(HasLineContaining(lines, text)) << text;
  }
  EXPECT_EQ(ReadText(s.dir() / "out.txt"), "") << "the exit callback ran";
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ScriptEndTestExitInside,
    ::testing::Values(
        ExitInsideCase{"InTheFunction", "def calc(x):\n    if x == 2.0:\n        ctypes.CDLL(None).exit(7)\n    return (x,)\n",
                       7, 2},
        // An exit that keeps the interpreter's lock held (PyDLL does not release it for the call).
        ExitInsideCase{"InTheFunctionHoldingTheLock",
                       "def calc(x):\n    if x == 2.0:\n        ctypes.PyDLL(None).exit(0)\n    return (x,)\n", 0, 2},
        ExitInsideCase{"InTheFunctionWithTheLockReleasedBetweenCalls",
                       "def calc(x):\n    if x == 2.0:\n        ctypes.CDLL(None).exit(7)\n    return (x,)\n", 7, 2,
                       json{{"release_gil_between_calls", true}}},
        // With a lock held by the import that a thread of the script waits for: the exit does not
        // wait for that thread.
        ExitInsideCase{"AtImport", R"PY(lock = threading.Lock()

def wait_for_the_lock():
    with lock:
        pass

with lock:
    threading.Thread(target=wait_for_the_lock, name="waiter").start()
    ctypes.CDLL(None).exit(3)

def calc(x):
    return (x,)
)PY",
                       3, 0},
        // The function goes on using the module's names while a thread of the script exits.
        ExitInsideCase{"FromAThreadOfTheScript", R"PY(steps = []

def leave():
    time.sleep(0.05)
    ctypes.CDLL(None).exit(5)

def calc(x):
    if x == 2.0:
        threading.Thread(target=leave, name="leaver").start()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            time.sleep(0.002)
            steps.append(json.dumps(len(steps)))
    return (x,)
)PY",
                       5, 2}),
    CaseName);

TEST(ScriptEndTestSummary, CountsTheThreadsLeftRunning) {
  Scenario s;
  s.WriteConfig(With(ScalarConfig(), "cleanup_thread_timeout_ms", 50));
  s.WriteScript(R"PY(import threading

stop = threading.Event()

def calc(x):
    for name in ("first", "second"):
        threading.Thread(target=stop.wait, name=name).start()
    return (x,)
)PY");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Step(99), Step(0), Calc(1.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 6));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  EXPECT_EQ(CountPrefixed(lines, "INFO: Run summary: 1 Calculate call, none failed"), 2u);
  std::size_t counted = 0;
  for (const std::string& line : lines) {
    if (StartsWith(line, "INFO: Run summary:")) {
      EXPECT_NE(line.find("; 2 threads of the script left running"), std::string::npos) << line;
      ++counted;
    }
  }
  EXPECT_EQ(counted, 2u) << "the first run's threads are not counted again";
}

// "cleanup_thread_timeout_ms" takes whole milliseconds up to a day. Any other value fails
// Initialize with a line that names the key and what it takes, and tarn-host check rejects the
// configuration with the same words; an accepted value is the wait that Cleanup gives.
struct TimeoutCase {
  const char* name;
  json value;
  bool accepted;
  int waited_ms;  // named in the warning about the script's thread; -1: no warning
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class ScriptEndTestTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ScriptEndTestTimeout, TakesWholeMillisecondsUpToADay) {
  const TimeoutCase& c = GetParam();
  Scenario s;
  s.WriteConfig(With(ScalarConfig(), "cleanup_thread_timeout_ms", c.value));
  // A thread that ends 2 s after it starts: still running after a shorter wait.
  s.WriteScript(R"PY(import threading

def calc(x):
    threading.Thread(target=threading.Event().wait, args=(2.0,), name="sleeper").start()
    return (x,)
)PY");
  const std::string message =
      "Error: \"cleanup_thread_timeout_ms\" must be a whole number of milliseconds from 0 to 86400000 (a day), not " +
      c.value.dump() + ".";
  ToolRun check = RunHost(s, "check Tarn.so");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  if (!c.accepted) {
    EXPECT_EQ(check.exit_code, 1) << check.out;
    EXPECT_NE(check.out.find("\nRejected: " + message + "\n"), std::string::npos) << check.out;
    EXPECT_EQ(r[0].status, 1);
    EXPECT_EQ(ReportedErrors(lines), Lines({message, InCalculate(1, "Error: Python function not loaded.")}));
    EXPECT_TRUE(HasLine(lines, "ERROR: " + message));
    return;
  }
  EXPECT_EQ(check.exit_code, 0) << check.out;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r[i].status, 0) << r[i].raw.dump();
  const std::string warning = "WARNING: The script's thread 'sleeper' is still running after Cleanup waited " +
                              std::to_string(c.waited_ms) + " ms for it; it is left running, and what it raises "
                              "from now on is not logged.";
  if (c.waited_ms >= 0) {
    EXPECT_TRUE(HasLine(lines, warning)) << warning;
  } else {
    EXPECT_FALSE(HasLineContaining(lines, "is still running after Cleanup"));
  }
}

INSTANTIATE_TEST_SUITE_P(Values, ScriptEndTestTimeout,
                         ::testing::Values(TimeoutCase{"Zero", 0, true, 0},
                                           TimeoutCase{"WholeNumberWrittenAsAFloat", J("1e2"), true, 100},
                                           TimeoutCase{"NullIsTheDefault", nullptr, true, 1000},
                                           TimeoutCase{"ADay", 86400000, true, -1},
                                           TimeoutCase{"Negative", -1, false, -1},
                                           TimeoutCase{"Fraction", 0.5, false, -1},
                                           TimeoutCase{"MoreThanADay", 86400001, false, -1},
                                           TimeoutCase{"HugeFloat", J("1e300"), false, -1},
                                           TimeoutCase{"NegativeZeroPointFive", -0.5, false, -1},
                                           TimeoutCase{"String", "1000", false, -1},
                                           TimeoutCase{"Boolean", true, false, -1},
                                           TimeoutCase{"List", json::array({100}), false, -1}),
                         CaseName);

}  // namespace
