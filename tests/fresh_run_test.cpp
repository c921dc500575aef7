// A run after Cleanup is as fresh as the first run of a new process: the script's helpers are
// read again with their edits and start with fresh state, sys.path is as before the script's
// import, exit callbacks run and what the script left open is flushed; cached bytecode is
// removed only of a script in the model's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "Checks.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn_test;

// Two runs in one process: the first edits the helper on its first call.
const json kTwoRuns = json::array({Step(0), Calc(1.0), Calc(2.0), Step(99), Step(0), Calc(2.0)});

struct HelperCase {
  const char* name;
  std::map<std::string, std::string> files;  // beside model.py; the helper holds VALUE and count
  const char* import;
};

void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.name; }

class FreshRunTestHelper : public ::testing::TestWithParam<HelperCase> {};

TEST_P(FreshRunTestHelper, IsReadAgainWithItsEditAndFreshState) {
  const HelperCase& c = GetParam();
  Scenario s;
  s.WriteConfig(ScalarConfig());
  for (const auto& [path, text] : c.files) s.WriteFile(path, text);
  s.WriteScript(std::string(c.import) + R"PY(

def calc(x):
    helper.count += 1
    if x == 1.0:
        with open(helper.__file__) as f:
            text = f.read()
        with open(helper.__file__, "w") as f:
            f.write(text.replace("VALUE = 1", "VALUE = 22"))
    return (helper.VALUE * 100 + helper.count,)
)PY");
  RunResult r = s.Run(kTwoRuns);
  ASSERT_TRUE(HostRanCleanly(r, kTwoRuns.size()));
  for (const CallResult& call : r.calls) EXPECT_EQ(call.status, 0) << call.raw.dump();
  EXPECT_EQ(r[1].outputs, std::vector<double>{101.0});
  EXPECT_EQ(r[2].outputs, std::vector<double>{102.0}) << "within a run the helper keeps its state";
  EXPECT_EQ(r[5].outputs, std::vector<double>{2201.0}) << "the next run must see the edit and a fresh count";
}

const std::string kHelper = "VALUE = 1\ncount = 0\n";

INSTANTIATE_TEST_SUITE_P(
    Table, FreshRunTestHelper,
    ::testing::Values(HelperCase{"Module", {{"helper.py", kHelper}}, "import helper"},
                      HelperCase{"PackageModule",
                                 {{"helpers/__init__.py", ""}, {"helpers/tool.py", kHelper}},
                                 "import helpers.tool as helper"},
                      HelperCase{"NamespacePackageModule", {{"loose/tool.py", kHelper}}, "import loose.tool as helper"},
                      HelperCase{"ModuleOnAPathTheScriptAdds",
                                 {{"lib/helper.py", kHelper}},
                                 "import os, sys\nsys.path.insert(0, os.path.abspath('lib'))\nimport helper"}),
    CaseName);

// The folder keeps its time stamp, as on a file system whose stamps are coarse: only a fresh look
// at the folder finds the module.
TEST(FreshRunTest, AModuleWrittenDuringARunIsFoundByTheNext) {
  Scenario s;
  s.WriteConfig(ScalarConfig());
  s.WriteScript(R"PY(import os

try:
    import later
    value = later.VALUE
except ImportError:
    value = 0

def calc(x):
    if x == 1.0:
        folder = os.stat(".")
        with open("later.py", "w") as f:
            f.write("VALUE = 7\n")
        os.utime(".", ns=(folder.st_atime_ns, folder.st_mtime_ns))
    return (value,)
)PY");
  RunResult r = s.Run(kTwoRuns);
  ASSERT_TRUE(HostRanCleanly(r, kTwoRuns.size()));
  for (const CallResult& call : r.calls) EXPECT_EQ(call.status, 0) << call.raw.dump();
  EXPECT_EQ(r[1].outputs, std::vector<double>{0.0});
  EXPECT_EQ(r[5].outputs, std::vector<double>{7.0}) << "the next run must find the module written in the one before";
}

// The script moves the current folder: the next run imports the script of the folder it finds.
TEST(FreshRunTest, TheNextRunReadsTheScriptOfTheCurrentFolder) {
  Scenario s;
  s.WriteConfig(ScalarConfig());
  s.WriteFile("other/model.py", "def calc(x):\n    return (x * 100,)\n");
  s.WriteScript("import os\n\ndef calc(x):\n    if x == 2.0:\n        os.chdir('other')\n    return (x,)\n");
  RunResult r = s.Run(kTwoRuns);
  ASSERT_TRUE(HostRanCleanly(r, kTwoRuns.size()));
  for (const CallResult& call : r.calls) EXPECT_EQ(call.status, 0) << call.raw.dump();
  EXPECT_EQ(r[2].outputs, std::vector<double>{2.0});
  EXPECT_EQ(r[5].outputs, std::vector<double>{200.0}) << "the script of the folder the run began in";
}

TEST(FreshRunTest, SysPathIsAsBeforeTheScriptAfterEveryRun) {
  Scenario s;
  json config = ScalarConfig();
  config["outputs"] = json::array({Entry("scalar"), Entry("scalar"), Entry("scalar")});
  s.WriteConfig(config);
  s.WriteScript(R"PY(import sys

sys.path.insert(0, "first")
sys.path.append("last")

def calc(x):
    return (len(sys.path), sys.path.count("first") + sys.path.count("last"), sys.path.count("."))
)PY");
  const json run = json::array({Step(0), Calculate({1.0}, 3), Step(99)});
  json steps = json::array();
  for (int i = 0; i < 3; ++i) {
    for (const json& step : run) steps.push_back(step);
  }
  RunResult r = s.Run(steps);
  ASSERT_TRUE(HostRanCleanly(r, 9));
  ASSERT_EQ(r[1].outputs.size(), 3u);
  EXPECT_EQ(r[1].outputs[1], 2.0);
  EXPECT_EQ(r[1].outputs[2], 1.0);
  EXPECT_EQ(r[4].outputs, r[1].outputs) << "second run";
  EXPECT_EQ(r[7].outputs, r[1].outputs) << "third run";
}

TEST(FreshRunTest, ExitCallbacksRunAndOpenFilesAreFlushedAtCleanup) {
  // The second run's import reports what the first one left in the files, before it writes
  // them again: so they were complete at Cleanup, not only once the process ended.
  Scenario s;
  s.WriteConfig(ScalarConfig());
  s.WriteFile("helper.py", "out = open('from_helper.txt', 'w')\n");
  s.WriteScript(R"PY(import atexit
import os
import tarn

for name in ("from_helper.txt", "from_script.txt", "at_exit.txt"):
    if os.path.exists(name):
        with open(name) as f:
            tarn.log("%s holds %r" % (name, f.read()))

import helper

class Holder:
    def __init__(self):
        self.file = open("from_script.txt", "w")

holder = Holder()

def goodbye():
    with open("at_exit.txt", "w") as f:
        f.write("ran")

atexit.register(goodbye)

def calc(x):
    helper.out.write("step %g\n" % x)
    holder.file.write("step %g\n" % x)
    return (x,)
)PY");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Calc(2.0), Step(99), Step(0)}));
  ASSERT_TRUE(HostRanCleanly(r, 5));
  for (const CallResult& call : r.calls) EXPECT_EQ(call.status, 0) << call.raw.dump();
  const Lines lines = s.LogLines();
  SCOPED_TRACE("log:\n" + Dump(lines));
  EXPECT_TRUE(HasLine(lines, R"(INFO: from_helper.txt holds 'step 1\nstep 2\n')"));
  EXPECT_TRUE(HasLine(lines, R"(INFO: from_script.txt holds 'step 1\nstep 2\n')"));
  EXPECT_TRUE(HasLine(lines, "INFO: at_exit.txt holds 'ran'"));
}

// Cached bytecode goes stale when an edit keeps the file's size and its time within the same
// second. It is removed for a script in the model's folder only, never elsewhere.
struct BytecodeCase {
  const char* name;
  const char* folder;  // of the script: "." is the model's folder, anything else is on PYTHONPATH
  bool removed;
};

void PrintTo(const BytecodeCase& c, std::ostream* os) { *os << c.name; }

class FreshRunTestBytecode : public ::testing::TestWithParam<BytecodeCase> {};

TEST_P(FreshRunTestBytecode, IsRemovedOnlyForAScriptInTheModelsFolder) {
  const BytecodeCase& c = GetParam();
  ScopedEnv bytecode("PYTHONDONTWRITEBYTECODE", std::nullopt);
  Scenario s;
  const fs::path folder = s.dir() / c.folder;
  std::optional<ScopedEnv> path;
  if (std::string(c.folder) != ".") path.emplace("PYTHONPATH", folder.string());
  s.WriteConfig(With(ScalarConfig(), "script_path", "edited.py"));
  s.WriteFile(std::string(c.folder) + "/edited.py", R"PY(import os

def calc(x):
    if x == 1.0:
        with open(os.path.join(os.path.dirname(__file__), "bytecode_time.txt"), "w") as f:
            f.write(str(os.stat(__cached__).st_mtime_ns))
        stat = os.stat(__file__)
        with open(__file__) as f:
            text = f.read()
        with open(__file__, "w") as f:
            f.write(text.replace("return (x + 1.0,)", "return (x + 9.0,)"))
        os.utime(__file__, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1))
    return (x + 1.0,)
)PY");
  RunResult r = s.Run(json::array({Step(0), Calc(1.0), Step(99), Step(0), Calc(2.0), Step(99)}));
  ASSERT_TRUE(HostRanCleanly(r, 6));
  for (const CallResult& call : r.calls) EXPECT_EQ(call.status, 0) << call.raw.dump();
  std::vector<fs::path> cached;
  for (const auto& entry : fs::directory_iterator(folder / "__pycache__")) cached.push_back(entry.path());
  ASSERT_EQ(cached.size(), 1u) << "the second import writes the bytecode again where it was removed";
  const std::string first_time = ReadText(folder / "bytecode_time.txt");
  struct stat now {};
  ASSERT_EQ(::stat(cached[0].c_str(), &now), 0);
  const std::string last_time = std::to_string(static_cast<long long>(now.st_mtim.tv_sec) * 1000000000LL +
                                               now.st_mtim.tv_nsec);
  if (c.removed) {
    EXPECT_EQ(r[4].outputs, std::vector<double>{11.0}) << "the old bytecode ran instead of the edit";
    EXPECT_NE(last_time, first_time);
  } else {
    EXPECT_EQ(last_time, first_time) << "the bytecode written at the first import must still be there";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FreshRunTestBytecode,
                         ::testing::Values(BytecodeCase{"InTheModelsFolder", ".", true},
                                           BytecodeCase{"OnThePythonPath", "shared", false}),
                         CaseName);

}  // namespace
