// What a script says besides tarn.log reaches the log: sys.stdout at INFO and sys.stderr at
// WARNING as whole lines, Python's logging at each record's level, warnings at WARNING as the
// default filter lets them through; a script that configures logging itself keeps it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

using namespace tarn_test;

// The lines of `expected` appear in `lines` in this order (others may come between them).
::testing::AssertionResult InOrder(const Lines& lines, const Lines& expected) {
  // Index of the expected line still to be found. A log line moves it on by at most one, so a line
  // listed twice in `expected` has to occur twice in `lines`, and an empty `expected` succeeds.
  std::size_t next = 0;
  for (const std::string& line : lines) {
    // The bound is tested first because the loop goes on after the last match, when expected[next]
    // would be past the end. The comparison is for whole lines, level prefix included.
    if (next < expected.size() && line == expected[next]) ++next;
  }
  // Returning here keeps the index below valid: past this point `next` names the first expected
  // line that was not found after its predecessors.
  if (next == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing, in order from: \"" << expected[next] << "\"\n" << Dump(lines);
}

bool AnyLineContains(const Lines& lines, const std::string& text) { return HasLineContaining(lines, text); }

// The calls of each case, whose parts of the log the cases look at.
enum Phase { Initialize = 0, Calculate = 1, Cleanup = 2 };

// One script and what its output must look like in the log. `expected` is looked for in the part
// of one call, while `absent` is checked against the whole log, so a text that turns up in another
// call's part fails the case too.
struct OutputCase {
  const char* name;
  const char* script;  // a module with calc(x)
  Phase phase;         // the call whose part of the log holds `expected`
  // An entry may hold "{dir}", which the test replaces with the scenario's directory before it
  // compares.
  Lines expected;      // in this order
  // The default lets a case with nothing to rule out end after `expected`.
  std::vector<std::string> absent = {};  // no line of the log contains these
};

const std::string kLong(70000, 'x');

// The scripts that GoesToTheLog runs, built once at the first call. An entry's order carries
// meaning: "INFO: tail" is expected after the cycle line because text without a newline is held
// until the call ends, and "between" comes before "partial" because the flushed "part" still waits
// for its newline. In the logging cases a level between two named ones goes to the lower, so 25 is
// written at INFO, and critical records share ERROR.
const std::vector<OutputCase>& OutputCases() {
  static const std::vector<OutputCase> cases = {
      {"PrintedLine", "def calc(x):\n    print('hello', x)\n    return (x,)\n", Calculate,
       {"DEBUG: Calling Python function...", "INFO: hello 1.0", "INFO: --- Calculation Cycle Complete ---"}},
      {"EmptyLine", "def calc(x):\n    print()\n    return (x,)\n", Calculate, {"INFO: "}},
      {"PartialLineWaitsForItsNewline",
       "import tarn\ndef calc(x):\n    print('part', end='', flush=True)\n    tarn.log('between')\n    print('ial')\n"
       "    return (x,)\n",
       Calculate, {"INFO: between", "INFO: partial"}, {"INFO: part\n"}},
      {"PartialLineEndsWithTheCall", "def calc(x):\n    print('tail', end='')\n    return (x,)\n", Calculate,
       {"INFO: --- Calculation Cycle Complete ---", "INFO: tail"}},
      {"SeveralLinesInOneWrite",
       "import sys\ndef calc(x):\n    sys.stdout.write('one\\ntwo\\r\\nthree')\n    return (x,)\n", Calculate,
       {"INFO: one", "INFO: two", "INFO: three"}},
      {"StandardErrorAtWarning",
       "import sys\ndef calc(x):\n    sys.stderr.write('problem\\n')\n    print('also', file=sys.stderr)\n"
       "    return (x,)\n",
       Calculate, {"WARNING: problem", "WARNING: also"}},
      {"LineAtTheLimitIsKept", "def calc(x):\n    print('y' * 65536)\n    return (x,)\n", Calculate,
       {"INFO: " + std::string(65536, 'y')}},
      {"LongLineIsCutAndMarked",
       "def calc(x):\n    print('x' * 70000 + '\\u00e9' * 10)\n    print('next')\n    return (x,)\n", Calculate,
       {"INFO: " + std::string(65536, 'x') + " [line cut: 70020 bytes, the first 65536 logged]", "INFO: next"}},
      {"CutNeverSplitsACharacter", "def calc(x):\n    print('x' + '\\u00e9' * 40000)\n    return (x,)\n",
       Calculate, {[] {
         // The printed line is 1 + 40000 * 2 = 80001 bytes, as U+00E9 takes two bytes in UTF-8.
         // The leading x shifts the pairs so that the 65536-byte limit falls inside one: 1 + 32767
         // * 2 = 65535 bytes fit, and the next character would need bytes 65536 and 65537. The
         // "INFO: " prefix is not counted.
         std::string line = "INFO: x";
         for (int i = 0; i < 32767; ++i) line += "\xc3\xa9";
         // The mark gives the bytes really kept, 65535 here, where LongLineIsCutAndMarked has
         // single-byte text at the cut and reaches the full 65536.
         return line + " [line cut: 80001 bytes, the first 65535 logged]";
       }()}},
      {"PrintFromAThread",
       "import threading\ndef calc(x):\n    t = threading.Thread(target=lambda: print('from thread'))\n"
       "    t.start()\n    t.join()\n    return (x,)\n",
       Calculate, {"INFO: from thread"}},
      {"PrintAtImport", "print('importing')\ndef calc(x):\n    return (x,)\n", Initialize,
       {"DEBUG: Attempting to import Python module: model", "INFO: importing", "DEBUG: Module imported successfully."}},
      {"PrintAtCleanup",
       "class Goodbye:\n    def __del__(self):\n        print('goodbye')\nkept = Goodbye()\ndef calc(x):\n"
       "    return (x,)\n",
       Cleanup, {"INFO: goodbye", "INFO: Released the Python script; the interpreter keeps running for the next run."}},
      {"UndecodableTextIsEscaped", "def calc(x):\n    print('bad \\udce9 byte')\n    return (x,)\n", Calculate,
       {"INFO: bad \\udce9 byte"}},
      {"TracebackStaysOneErrorLine", "def calc(x):\n    raise ValueError('no good')\n", Calculate,
       {"ERROR: Python exception: Traceback (most recent call last):"}, {"WARNING: Traceback", "WARNING: ValueError"}},
      {"WritingBytesFailsAsInPython",
       "import sys, tarn\ndef calc(x):\n    try:\n        sys.stdout.write(b'raw')\n    except TypeError as e:\n"
       "        tarn.log(str(e))\n    return (x,)\n",
       Calculate, {"INFO: write() argument must be str, not bytes"}},
      // logging: each record at its level, named loggers by name, tracebacks kept.
      {"LoggingAtEachLevel",
       "import logging\ndef calc(x):\n    logging.debug('d %d', 1)\n    logging.info('i')\n    logging.warning('w')\n"
       "    logging.error('e')\n    logging.critical('c')\n    logging.log(25, 'custom')\n    return (x,)\n",
       Calculate, {"DEBUG: d 1", "INFO: i", "WARNING: w", "ERROR: e", "ERROR: c", "INFO: custom"}},
      {"NamedLoggerAndException",
       "import logging\nlog = logging.getLogger('model.pump')\ndef calc(x):\n    try:\n        1 / 0\n"
       "    except ZeroDivisionError:\n        log.exception('pump failed')\n    return (x,)\n",
       Calculate, {"ERROR: model.pump: pump failed", "Traceback (most recent call last):",
                          "ZeroDivisionError: division by zero"}},
      {"LoggingAtImport", "import logging\nlogging.info('set up')\ndef calc(x):\n    return (x,)\n", Initialize,
       {"INFO: set up"}},
      // warnings: at WARNING, once per place as Python's default filter decides.
      {"WarningOnceForItsPlace",
       "import warnings\ndef calc(x):\n    for _ in range(3):\n        warnings.warn('careful')\n    return (x,)\n",
       Calculate, {"WARNING: {dir}/model.py:4: UserWarning: careful"}},
      {"DeprecationOutsideMainIsIgnored",
       "import warnings\ndef calc(x):\n    warnings.warn('old', DeprecationWarning)\n    return (x,)\n", Calculate,
       {"INFO: --- Calculation Cycle Complete ---"}, {"DeprecationWarning"}},
      {"WarningToAFileGoesThere",
       "import warnings\ndef calc(x):\n    with open('w.txt', 'w') as f:\n"
       "        warnings.showwarning('to file', UserWarning, 'model.py', 1, f)\n    return (x,)\n",
       Calculate, {"INFO: --- Calculation Cycle Complete ---"}, {"to file"}},
  };
  return cases;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OutputCase; without it a failure would show the struct as raw bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class ScriptOutputTest : public ::testing::TestWithParam<OutputCase> {};

// Runs Initialize, one Calculate and Cleanup with the case's script, splits the log into a block
// for each call and looks for the expected lines in the block of `phase`. The absent texts and the
// number of warnings are then checked over the whole log.
TEST_P(ScriptOutputTest, GoesToTheLog) {
  const OutputCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig()).WriteScript(c.script);
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 3)) << r.stderr_text;
  const Lines lines = s.LogLines();
  const std::vector<Lines> blocks = CallBlocks(lines);
  // Must stay an ASSERT ahead of the indexing below: the values of Phase, 0 to 2, are used
  // directly as positions in `blocks`, in the order of the three steps.
  ASSERT_EQ(blocks.size(), 3u) << Dump(lines);
  // A copy, since the parameter is const and the directory is known only once the Scenario exists.
  Lines expected = c.expected;
  for (std::string& line : expected) {
    // 5 is the length of "{dir}". Just the first occurrence in a line is replaced, so an expected
    // line can use it once.
    if (auto at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, s.dir().string());
  }
  EXPECT_TRUE(InOrder(blocks[static_cast<std::size_t>(c.phase)], expected));
  for (const std::string& text : c.absent) EXPECT_FALSE(AnyLineContains(lines, text)) << text << "\n" << Dump(lines);
  // Every warning line is expected: nothing else was said on standard error.
  std::size_t warnings = 0;
  // Adds one for an expected line at WARNING: two for StandardErrorAtWarning, none for
  // PrintedLine. WarningOnceForItsPlace expects one although its loop warns three times, so a
  // repeated warning fails on this count even though InOrder would accept it.
  for (const std::string& line : c.expected) warnings += StartsWith(line, "WARNING: ");
  EXPECT_EQ(CountPrefixed(lines, "WARNING: "), warnings) << Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(ScriptOutput, ScriptOutputTest, ::testing::ValuesIn(OutputCases()), CaseName);

// ---------------------------------------------------------------------------------------------
// The configured level decides, as for tarn.log: standard output needs INFO, standard error
// WARNING; logging records their own level.

TEST(ScriptOutputLevels, EachKindNeedsItsLevel) {
  // Says one thing through each channel, so that a single run shows which of them the configured
  // level lets through.
  const char* script =
      "import logging, sys\ndef calc(x):\n    print('out')\n    sys.stderr.write('err\\n')\n"
      "    logging.info('rec info')\n    logging.warning('rec warning')\n    logging.debug('rec debug')\n"
      "    return (x,)\n";
  struct Expect {
    const char* line;
    int level;  // the lowest log level that writes it
  };
  // By this table level 0 writes none of the five lines, level 1 the two warnings, level 2 also
  // "out" and "rec info", and level 3 adds "rec debug".
  const Expect expected[] = {{"INFO: out", 2},         {"WARNING: err", 1}, {"INFO: rec info", 2},
                             {"WARNING: rec warning", 1}, {"DEBUG: rec debug", 3}};
  for (int level = 0; level <= 3; ++level) {
    SCOPED_TRACE("log_level " + std::to_string(level));
    // Declared inside the loop so that a level is judged by the log of its own scenario.
    Scenario s;
    s.WriteConfig(With(ScalarConfig(), "log_level", level)).WriteScript(script);
    RunResult r = s.Run(json::array({Step(0), Calc(1.0), Step(99)}));
    ASSERT_TRUE(HostRanCleanly(r, 3)) << r.stderr_text;
    const Lines lines = s.LogLines();
    // Comparing the two booleans checks both directions: at level 1 "WARNING: err" must be there
    // (1 <= 1) and "INFO: out" must not (2 > 1).
    for (const Expect& e : expected) EXPECT_EQ(HasLine(lines, e.line), e.level <= level) << e.line << "\n" << Dump(lines);
  }
}

// ---------------------------------------------------------------------------------------------
// A script that configures logging itself gets what it asked for, and the log does not repeat it.

struct OwnLogging {
  const char* name;
  // Pasted between "import logging" and the def of calc, so it must start at column zero; it needs
  // no final newline, as the text after it begins with one.
  const char* setup;  // module-level code that sets up the script's logging, writing to mine.txt
  // The whole content of mine.txt, so it pins the script's level and format as well as its
  // messages.
  std::string expected_file;
};

void PrintTo(const OwnLogging& c, std::ostream* os) { *os << c.name; }

class ScriptOutputOwnLogging : public ::testing::TestWithParam<OwnLogging> {};

// The setup runs while the module is imported, before calc logs at three levels. What reaches
// mine.txt then depends on the script's own threshold: three messages at DEBUG, two at INFO, one
// at WARNING.
TEST_P(ScriptOutputOwnLogging, KeepsItsHandlersAndTheLogStaysOutOfTheWay) {
  Scenario s;
  s.WriteConfig(ScalarConfig())
      .WriteScript(std::string("import logging\n") + GetParam().setup +
                   "\ndef calc(x):\n    logging.debug('mine debug')\n    logging.info('mine info')\n"
                   "    logging.warning('mine warning')\n    return (x,)\n");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 3)) << r.stderr_text;
  // The setups open mine.txt by a relative name, so this relies on the host process running in the
  // scenario's directory.
  EXPECT_EQ(ReadText(s.dir() / "mine.txt"), GetParam().expected_file);
  const Lines lines = s.LogLines();
  // The trailing space matters: it matches the three messages but not the file name mine.txt.
  EXPECT_FALSE(AnyLineContains(lines, "mine ")) << Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Setups, ScriptOutputOwnLogging,
    ::testing::Values(
        OwnLogging{"BasicConfigWithLevel",
                   "logging.basicConfig(filename='mine.txt', level=logging.INFO, format='%(levelname)s %(message)s')",
                   "INFO mine info\nWARNING mine warning\n"},
        OwnLogging{"BasicConfigAtPythonsDefaultLevel", "logging.basicConfig(filename='mine.txt')",
                   "WARNING:root:mine warning\n"},
        OwnLogging{"HandlerAddedToTheRoot",
                   "h = logging.FileHandler('mine.txt')\nh.setFormatter(logging.Formatter('%(message)s'))\n"
                   "logging.getLogger().addHandler(h)\nlogging.getLogger().setLevel(logging.DEBUG)",
                   "mine debug\nmine info\nmine warning\n"},
        OwnLogging{"DictConfig",
                   "import logging.config\nlogging.config.dictConfig({'version': 1, 'handlers': {'f': {'class': "
                   "'logging.FileHandler', 'filename': 'mine.txt'}}, 'root': {'handlers': ['f'], 'level': 'WARNING'}})",
                   "mine warning\n"}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// "echo_output": the text also reaches the process's own streams; without it, only the log.

TEST(ScriptOutputEcho, PassesTheTextOnToTheProcessStreamsOnlyWhenAskedTo) {
  // The first print ends without a newline, so the two prints must come out joined, as one line in
  // the log and as unbroken text on the process's stdout.
  const char* script =
      "import sys\ndef calc(x):\n    print('to out', end='')\n    print(' and on')\n    sys.stderr.write('to err\\n')\n"
      "    return (x,)\n";
  for (bool echo : {false, true}) {
    SCOPED_TRACE(echo ? "echo" : "no echo");
    Scenario s;
    json config = ScalarConfig();
    // The key is left out rather than set to false, so the other pass tests the default.
    if (echo) config["echo_output"] = true;
    s.WriteConfig(config).WriteScript(script);
    RunResult r = s.Run(json::array({Step(0), Calc(1.0), Step(99)}));
    ASSERT_TRUE(HostRanCleanly(r, 3)) << r.stderr_text;
    // Presence must equal `echo`, so the pass without it fails if the text leaks to the process's
    // stream. The log lines below are required in both passes.
    EXPECT_EQ(r.stdout_text.find("to out and on\n") != std::string::npos, echo) << r.stdout_text;
    EXPECT_EQ(r.stderr_text.find("to err\n") != std::string::npos, echo) << r.stderr_text;
    const Lines lines = s.LogLines();
    EXPECT_TRUE(HasLine(lines, "INFO: to out and on")) << Dump(lines);
    EXPECT_TRUE(HasLine(lines, "WARNING: to err")) << Dump(lines);
  }
}

// A configuration of the wrong type makes the Initialize call return status 1 and reports the
// reason in the log; the host itself still has to finish normally, which is why HostRanCleanly is
// asserted first.
TEST(ScriptOutputEcho, AValueThatIsNotABooleanFailsTheStart) {
  Scenario s;
  s.WriteConfig(With(ScalarConfig(), "echo_output", "yes")).WriteScript("def calc(x):\n    return (x,)\n");
  RunResult r = s.Run(json::array({Step(0)}));
  ASSERT_TRUE(HostRanCleanly(r, 1)) << r.stderr_text;
  EXPECT_EQ(r[0].status, 1);
  EXPECT_NE(ReportedError(s.LogLines()).find("type must be boolean, but is string"), std::string::npos)
      << Dump(s.LogLines());
}

// ---------------------------------------------------------------------------------------------
// Runs one after another in a process: each run's output is written once, and after the last
// Cleanup the process's streams are Python's own again.

TEST(ScriptOutputRuns, EachRunWritesItsOutputOnceAndCleanupGivesTheStreamsBack) {
  // Two complete runs in one host process, with a different input in each so that their lines can
  // be told apart. A stream or logging handler left over from the first run would show up as a
  // second copy of a line, which the exact counts reject.
  Scenario s;
  s.WriteConfig(ScalarConfig())
      .WriteScript(
          "import logging, sys, warnings\ndef calc(x):\n    print('printed', x)\n    logging.warning('recorded %s', x)\n"
          "    warnings.warn('warned')\n    with open('streams.txt', 'a') as f:\n"
          "        f.write(f'{type(sys.stdout).__name__} {type(sys.stderr).__name__} {len(logging.root.handlers)}\\n')\n"
          "    return (x,)\n");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Step(99), Step(0), Calc(2.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 6)) << r.stderr_text;
  const Lines lines = s.LogLines();
  for (const char* x : {"1.0", "2.0"}) {
    EXPECT_EQ(CountLines(lines, std::string("INFO: printed ") + x), 1u) << Dump(lines);
    EXPECT_EQ(CountLines(lines, std::string("WARNING: recorded ") + x), 1u) << Dump(lines);
  }
  // A fresh import of the script warns again, once.
  EXPECT_EQ(CountPrefixed(lines, "WARNING: " + (s.dir() / "model.py").string() + ":5: UserWarning: warned"), 2u)
      << Dump(lines);
  // calc appends one line per call, so the file holds one from each run. The handler count has to
  // be 1 both times; a handler kept from the first run would make the second line end in 2.
  EXPECT_EQ(ReadText(s.dir() / "streams.txt"), "LogStream LogStream 1\nLogStream LogStream 1\n");
}

// ---------------------------------------------------------------------------------------------
// Two copies of the library in one process share the interpreter: what each copy's script says
// goes to that copy's log, also after the other copy's Cleanup.

TEST(ScriptOutputTwoCopies, EachScriptsOutputReachesItsOwnLog) {
  // The calls to the two copies are interleaved, and every message begins with the letter of its
  // copy, so a line that lands in the wrong log can be recognised by its text.
  Scenario s;
  s.AddLibrary("A.so").AddLibrary("B.so");
  for (const char* name : {"a", "b"}) {
    const std::string n = name;
    // Gives the two copies different scripts, a.py and b.py, so that two separate modules live
    // side by side in the shared interpreter.
    s.WriteConfig(With(ScalarConfig(), "script_path", n + ".py"), n == "a" ? "A.so" : "B.so");
    s.WriteFile(n + ".py", "import logging, sys, warnings\nprint('" + n + " imported')\ndef calc(x):\n    print('" + n +
                               " printed', x)\n    sys.stderr.write('" + n + " err %g\\n' % x)\n    logging.info('" + n +
                               " recorded %g', x)\n    warnings.warn('" + n + " warned')\n    return (x,)\n");
  }
  // "lib" is an index into the library list at the end: 0 is A.so, 1 is B.so. A is called again
  // with 3.0 after B has run, which shows that the later start did not take over A's output, and B
  // is called with 4.0 after A's Cleanup, which shows that this did not cut B off.
  RunResult r = s.Run(json::array({Call(0, {{"lib", 0}}), Call(0, {{"lib", 1}}), Calc(1.0, 0, 0), Calc(2.0, 0, 1),
                                   Calc(3.0, 0, 0), Call(99, {{"lib", 0}}), Calc(4.0, 0, 1), Call(99, {{"lib", 1}})}),
                      {"A.so", "B.so"});
  ASSERT_TRUE(HostRanCleanly(r, 8)) << r.stderr_text;
  const Lines a = s.LogLines("A_log.txt");
  const Lines b = s.LogLines("B_log.txt");
  SCOPED_TRACE("A log:\n" + Dump(a) + "B log:\n" + Dump(b));
  // The same input reads differently by channel: print shows the float as 1.0, while the %g used
  // for stderr and logging shows 1.
  for (const char* line : {"INFO: a imported", "INFO: a printed 1.0", "WARNING: a err 1", "INFO: a recorded 1",
                           "INFO: a printed 3.0", "INFO: a recorded 3"}) {
    EXPECT_EQ(CountLines(a, line), 1u) << line;
  }
  for (const char* line : {"INFO: b imported", "INFO: b printed 2.0", "WARNING: b err 2", "INFO: b recorded 2",
                           "INFO: b printed 4.0", "WARNING: b err 4", "INFO: b recorded 4"}) {
    // The three lines with 4 come from the call made after A's Cleanup.
    EXPECT_EQ(CountLines(b, line), 1u) << line;
  }
  // Searched by part of the line, because a warning line starts with the path and line number of
  // the script.
  EXPECT_TRUE(HasLineContaining(a, "UserWarning: a warned"));
  EXPECT_TRUE(HasLineContaining(b, "UserWarning: b warned"));
  for (const char* what : {" imported", " printed", " err", " recorded", " warned"}) {
    // Builds texts such as "b printed" and looks for them in the other copy's log, so output
    // written to both logs fails here even though the counts above would pass.
    EXPECT_FALSE(HasLineContaining(a, std::string("b") + what)) << "B's output in A's log";
    EXPECT_FALSE(HasLineContaining(b, std::string("a") + what)) << "A's output in B's log";
  }
}

}  // namespace
