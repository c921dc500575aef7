// The configuration file: where it is looked for, the log settings taken from it on the first
// call, and when the document is (re)loaded. Pure path and value rules run in-process.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Checks.h"
#include "Config.h"
#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using namespace tarn_test;

std::string ParseErrorText(const std::string& text) {
  try {
    json parsed = json::parse(text);
    (void)parsed;
  } catch (const json::parse_error& e) {
    return e.what();
  }
  return "(parsed)";
}

// Every regular file under the folder, relative to it.
std::set<std::string> FilesIn(const fs::path& dir) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), dir).generic_string());
  }
  return files;
}

// The scenario folder as the library sees it (it resolves its own path).
std::string RealDir(const Scenario& s) { return fs::canonical(s.dir()).string(); }

const char* kConstantScript =
    "def calc():\n"
    "    return (1.0,)\n";

// ---------------------------------------------------------------------------------------------
// Path rules

struct PathCase {
  const char* name;
  const char* library;
  const char* config;
  const char* default_log;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << '"' << c.library << '"'; }

class ConfigTestPathRules : public ::testing::TestWithParam<PathCase> {};

TEST_P(ConfigTestPathRules, LastDotOfTheWholePathIsReplaced) {
  const PathCase& c = GetParam();
  EXPECT_EQ(ConfigPathFromLibraryPath(c.library), c.config);
  EXPECT_EQ(DefaultLogPathFromConfigPath(c.config), c.default_log);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ConfigTestPathRules,
    ::testing::Values(
        PathCase{"TwoExtensions", "/models/flow.model.so", "/models/flow.model.json", "/models/flow.model_log.txt"},
        PathCase{"WindowsPath", "C:\\Models\\flow.model.dll", "C:\\Models\\flow.model.json",
                 "C:\\Models\\flow.model_log.txt"},
        PathCase{"NoExtensionDottedFolder", "/models/run.2/flow", "/models/run.json", "/models/run_log.txt"},
        PathCase{"WindowsNoExtensionDottedFolder", "C:\\Models\\run.2\\flow", "C:\\Models\\run.json",
                 "C:\\Models\\run_log.txt"},
        PathCase{"NoDotAnywhere", "/models/flow", "/models/flow.json", "/models/flow_log.txt"},
        PathCase{"TrailingDot", "/models/flow.", "/models/flow.json", "/models/flow_log.txt"},
        PathCase{"HiddenFile", "/models/.so", "/models/.json", "/models/_log.txt"},
        PathCase{"Unavailable", "", ".json", "_log.txt"}),
    CaseName);

TEST(ConfigTest, DefaultLogPathWithoutDotAppendsToTheWholePath) {
  EXPECT_EQ(DefaultLogPathFromConfigPath("/models/flow"), "/models/flow_log.txt");
  EXPECT_EQ(DefaultLogPathFromConfigPath(""), "_log.txt");
}

// The real library under other names: where it reads its configuration and writes its log.
struct LocationCase {
  const char* name;
  const char* library;      // relative to the scenario folder
  const char* config;       // where the library must look
  const char* log;          // the default log path it must derive
  const char* decoy;        // a configuration at the naive place, which must be ignored
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.library; }

class ConfigTestLibraryLocation : public ::testing::TestWithParam<LocationCase> {};

TEST_P(ConfigTestLibraryLocation, ReadsConfigurationAndWritesLogBesideTheDerivedPath) {
  const LocationCase& c = GetParam();
  Scenario s;
  fs::create_directories((s.dir() / c.library).parent_path());
  s.AddLibrary(c.library);
  s.WriteFile(c.config, BaseConfig().dump());
  if (*c.decoy) {
    json decoy = BaseConfig();
    decoy["script_name"] = "decoy";
    decoy.erase("python_path");
    s.WriteFile(c.decoy, decoy.dump());
  }
  s.WriteScript(kConstantScript);
  RunResult r = s.Run(json::array({Call(0), Call(2, {{"output_size", 1}})}), {c.library});
  ASSERT_TRUE(HostRanCleanly(r, 2));

  EXPECT_EQ(r[0].status, 0) << "the configuration at " << c.config << " names Python";
  ASSERT_TRUE(s.LogExists(c.log)) << "files: " << ::testing::PrintToString(FilesIn(s.dir()));
  auto lines = s.LogLines(c.log);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), kBanner);
  EXPECT_TRUE(HasLine(lines, "DEBUG: Reading config file: " + RealDir(s) + "/" + c.config));
  EXPECT_FALSE(s.LogExists("decoy_log.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ConfigTestLibraryLocation,
    ::testing::Values(LocationCase{"TwoExtensions", "flow.model.so", "flow.model.json", "flow.model_log.txt",
                                   "flow.json"},
                      LocationCase{"NoExtensionDottedFolder", "run.2/flow", "run.json", "run_log.txt",
                                   "run.2/flow.json"}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// "script_name": the log's base name, relative to the process's current directory

struct ScriptNameCase {
  const char* name;
  const char* script_name;
  const char* log;  // relative to the current directory (the scenario folder)
};

void PrintTo(const ScriptNameCase& c, std::ostream* os) { *os << '"' << c.script_name << '"'; }

class ConfigTestScriptName : public ::testing::TestWithParam<ScriptNameCase> {};

TEST_P(ConfigTestScriptName, LogIsNamedAfterItInTheCurrentDirectory) {
  const ScriptNameCase& c = GetParam();
  Scenario s;
  // The library lives in lib/, the host runs in the scenario folder.
  fs::create_directories(s.dir() / "lib");
  fs::create_directories(s.dir() / "logs");
  s.AddLibrary("lib/Tarn.so");
  json config = BaseConfig();
  config["script_name"] = c.script_name;
  s.WriteConfig(config, "lib/Tarn.so");
  RunResult r = s.Run(json::array({Call(2, {{"output_size", 1}})}), {"lib/Tarn.so"});
  ASSERT_TRUE(HostRanCleanly(r, 1));
  EXPECT_EQ(r[0].status, 0);

  ASSERT_TRUE(s.LogExists(c.log)) << "files: " << ::testing::PrintToString(FilesIn(s.dir()));
  auto lines = s.LogLines(c.log);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4), kBanner);
  EXPECT_TRUE(HasLine(lines, "INFO: Reporting version to GoldSim: 1.8.8"));
  EXPECT_FALSE(s.LogExists("lib/Tarn_log.txt")) << "the default log must not be written";
  EXPECT_FALSE(s.LogExists(std::string("lib/") + c.log)) << "the log is not placed beside the library";
}

INSTANTIATE_TEST_SUITE_P(Names, ConfigTestScriptName,
                         ::testing::Values(ScriptNameCase{"Plain", "pump", "pump_log.txt"},
                                           ScriptNameCase{"Empty", "", "_log.txt"},
                                           ScriptNameCase{"WithFolder", "logs/pump", "logs/pump_log.txt"}),
                         CaseName);

// A log setting of the wrong JSON kind fails the logging set-up, which is retried on every call.
struct BadLogSettingCase {
  const char* name;
  const char* key;
  json value;
};

void PrintTo(const BadLogSettingCase& c, std::ostream* os) { *os << c.key << " = " << c.value.dump(); }

class ConfigTestBadLogSetting : public ::testing::TestWithParam<BadLogSettingCase> {};

TEST_P(ConfigTestBadLogSetting, EveryCallFailsAndNothingIsWritten) {
  const BadLogSettingCase& c = GetParam();
  Scenario s;
  json config = ScalarConfig();
  config[c.key] = c.value;
  s.WriteConfig(config).WriteScript(kConstantScript);
  const std::set<std::string> before = FilesIn(s.dir());

  RunResult r = s.Run(json::array({Call(2, {{"fill", 3.0}}), Call(0, {{"fill", 3.0}}), Call(3, {{"fill", 3.0}}),
                                   Call(1, {{"inputs", {1.0}}, {"output_size", 1}, {"fill", 3.0}}),
                                   Call(99, {{"fill", 3.0}}), Call(2, {{"fill", 3.0}})}));
  ASSERT_TRUE(HostRanCleanly(r, 6));
  for (std::size_t i = 0; i < r.calls.size(); ++i) {
    EXPECT_EQ(r[i].status, 1) << "call " << i;
    for (double v : r[i].outputs) EXPECT_EQ(v, 3.0) << "call " << i;
  }

  // No log file anywhere and nothing on stderr: the logger was never opened.
  std::set<std::string> after = FilesIn(s.dir());
  for (const char* host_file : {"calls.json", "results.jsonl", "stdout.txt", "stderr.txt"}) after.erase(host_file);
  EXPECT_EQ(after, before);
  EXPECT_EQ(r.stderr_text, "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigTestBadLogSetting,
    ::testing::Values(BadLogSettingCase{"LogLevelString", "log_level", json("3")},
                      BadLogSettingCase{"LogLevelNull", "log_level", json()},
                      BadLogSettingCase{"LogLevelList", "log_level", json::array({3})},
                      BadLogSettingCase{"ScriptNameNumber", "script_name", json(5)},
                      BadLogSettingCase{"ScriptNameNull", "script_name", json()}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// "log_level" conversion

struct LevelCase {
  const char* name;
  json value;
  std::optional<int> level;  // none: the type error
  const char* type_name;     // in the type error's text
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.value.dump(); }

class ConfigTestLogLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ConfigTestLogLevel, ConvertsOrRaisesTheTypeError) {
  const LevelCase& c = GetParam();
  if (c.level) {
    EXPECT_EQ(LogLevelFromJson(c.value), *c.level);
    return;
  }
  try {
    int level = LogLevelFromJson(c.value);
    ADD_FAILURE() << "no type error, gave " << level;
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find(std::string("type must be number, but is ") + c.type_name),
              std::string::npos)
        << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigTestLogLevel,
    ::testing::Values(LevelCase{"Zero", json(0), 0, ""}, LevelCase{"Three", json(3), 3, ""},
                      LevelCase{"UnsignedThree", json(3u), 3, ""}, LevelCase{"FloatTruncated", json(2.7), 2, ""},
                      LevelCase{"FloatJustBelowFour", json(3.99), 3, ""},
                      LevelCase{"FloatFour", json(4.0), 0, ""}, LevelCase{"True", json(true), 1, ""},
                      LevelCase{"False", json(false), 0, ""}, LevelCase{"MinusOne", json(-1), 0, ""},
                      LevelCase{"Seven", json(7), 0, ""},
                      LevelCase{"HugeUnsigned", json(std::uint64_t{1} << 63), 0, ""},
                      LevelCase{"HugeFloat", json(1e300), 0, ""},
                      LevelCase{"String", json("3"), std::nullopt, "string"},
                      LevelCase{"Null", json(), std::nullopt, "null"},
                      LevelCase{"Array", json::array({1}), std::nullopt, "array"},
                      LevelCase{"Object", json::object({{"level", 1}}), std::nullopt, "object"}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// The document: emptiness and key lookup

TEST(ConfigTest, EmptyMeansNullOrAnEmptyObjectOrArray) {
  EXPECT_TRUE(ConfigIsEmpty(json()));
  EXPECT_TRUE(ConfigIsEmpty(json::object()));
  EXPECT_TRUE(ConfigIsEmpty(json::array()));
  for (const json& doc : {json::object({{"a", 1}}), json::array({1}), json::array({json::array()}),
                          json::array({json::object()}), json(""), json(0), json(false), json(0.0)}) {
    EXPECT_FALSE(ConfigIsEmpty(doc)) << doc.dump();
  }
}

TEST(ConfigTest, ValueLooksKeysUpAsTheJsonLibraryDoes) {
  const json doc = {{"python_path", "/usr"}, {"log_level", nullptr}};
  EXPECT_EQ(&ConfigValue(doc, "python_path"), &doc.at("python_path"));
  EXPECT_TRUE(ConfigValue(doc, "log_level").is_null());
  EXPECT_TRUE(ConfigValue(doc, "missing").is_null());
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_TRUE(ConfigValue(json(), "python_path").is_null());

  // Any other document raises exactly what operator[] with a string key raises.
  for (const json& other : {json::array({1}), json::array(), json("text"), json(1), json(1.5), json(true)}) {
    std::string expected;
    try {
      (void)other["python_path"];
    } catch (const json::type_error& e) {
      expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    try {
      (void)ConfigValue(other, "python_path");
      ADD_FAILURE() << "no type error for " << other.dump();
    } catch (const json::type_error& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Loading the document

// With the file unreadable, the first call falls back to the default log at level 0, and every
// start of the Python manager tries the file again and fails the same way.
struct UnreadableCase {
  const char* name;
  std::optional<std::string> text;  // none: no file
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << (c.text ? *c.text : "(no file)"); }

class ConfigTestUnreadableFile : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(ConfigTestUnreadableFile, DefaultsForTheLogAndEveryStartFails) {
  const UnreadableCase& c = GetParam();
  Scenario s;
  if (c.text) s.WriteConfigText(*c.text);
  s.WriteScript(kConstantScript);
  RunResult r = s.Run(json::array({Call(0), Call(3, {{"fill", 2.0}}), Call(0)}));
  ASSERT_TRUE(HostRanCleanly(r, 3));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(r[i].status, 1) << "call " << i;
  EXPECT_EQ(r[1].outputs, (std::vector<double>{2.0, 2.0}));

  std::vector<std::string> per_call;
  if (c.text) {
    const std::string what = ParseErrorText(*c.text);
    per_call = {"ERROR: JSON parse error: " + what, "ERROR: Error reading config: JSON parse error: " + what,
                "ERROR: Fatal error to report to GoldSim: JSON parse error: " + what};
  } else {
    per_call = {"ERROR: Error: Could not open config.json at path: " + RealDir(s) + "/Tarn.json",
                "ERROR: Error reading config: Error: Could not open config.json",
                "ERROR: Fatal error to report to GoldSim: Error: Could not open config.json"};
  }
  // Level 0 at the default path: the banner and the three ERROR lines of each call, nothing else.
  std::vector<std::string> expected = kBanner;
  for (int call = 0; call < 3; ++call) expected.insert(expected.end(), per_call.begin(), per_call.end());
  EXPECT_EQ(s.LogLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigTestUnreadableFile,
                         ::testing::Values(UnreadableCase{"Missing", std::nullopt},
                                           UnreadableCase{"NotJson", std::string("{\"python_path\": /usr}")},
                                           UnreadableCase{"TrailingComma", std::string("{\"log_level\": 3,}")},
                                           UnreadableCase{"Comment", std::string("// settings\n{\"log_level\": 3}")},
                                           UnreadableCase{"EmptyFile", std::string("")}),
                         CaseName);

// An empty document is read again on every start; any other document only once. A second
// library copy (Helper.so, with a working configuration) breaks Tarn.json from its script
// between two starts of Tarn.so: only a library that reads the file again sees the damage.
struct ReloadCase {
  const char* name;
  const char* text;
  bool read_again;
};

void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.text; }

class ConfigTestReload : public ::testing::TestWithParam<ReloadCase> {};

TEST_P(ConfigTestReload, OnlyAnEmptyDocumentIsReadAgain) {
  const ReloadCase& c = GetParam();
  Scenario s;
  s.WriteConfigText(c.text);
  s.AddLibrary("Helper.so");
  json helper = BaseConfig();
  helper["script_path"] = "helper.py";
  s.WriteConfig(helper, "Helper.so");
  s.WriteFile("helper.py",
              "def calc():\n"
              "    with open('Tarn.json', 'w') as f:\n"
              "        f.write('{ broken')\n"
              "    return ()\n");
  RunResult r = s.Run(json::array({Call(0, {{"lib", 0}}), Call(0, {{"lib", 1}}),
                                   Call(1, {{"lib", 1}, {"output_size", 0}}), Call(0, {{"lib", 0}}),
                                   Call(3, {{"lib", 0}})}),
                      {"Tarn.so", "Helper.so"});
  ASSERT_TRUE(HostRanCleanly(r, 5));
  EXPECT_EQ(r[0].status, 1);
  ASSERT_EQ(r[1].status, 0) << "the helper library must start";
  ASSERT_EQ(r[2].status, 0) << "the helper script must rewrite Tarn.json";
  EXPECT_EQ(r[3].status, 1);
  EXPECT_EQ(r[4].status, 1);

  auto lines = s.LogLines();
  // Python is not running yet at the first start, and none of these documents names it.
  EXPECT_TRUE(HasLine(lines,
                      "ERROR: Fatal error to report to GoldSim: Error: 'python_path' key is missing from the config "
                      "file."));
  const std::string what = ParseErrorText("{ broken");
  if (c.read_again) {
    EXPECT_EQ(CountLines(lines, "ERROR: Error reading config: JSON parse error: " + what), 2u);
    EXPECT_EQ(CountLines(lines, "ERROR: Fatal error to report to GoldSim: JSON parse error: " + what), 2u);
  } else {
    EXPECT_FALSE(HasLineContaining(lines, "JSON parse error")) << "the loaded document must be kept";
  }
}

INSTANTIATE_TEST_SUITE_P(Documents, ConfigTestReload,
                         ::testing::Values(ReloadCase{"EmptyObject", "{}", true},
                                           ReloadCase{"EmptyArray", " [ ] ", true},
                                           ReloadCase{"ArrayWithNumber", "[1]", false},
                                           ReloadCase{"ObjectWithoutPython", "{\"unused\": 1}", false}),
                         CaseName);

// Once loaded, the document rules until the library is unloaded, also across a cleanup: the
// script itself edits or deletes Tarn.json during a calculation.
struct EditCase {
  const char* name;
  const char* action;  // Python statements run inside calc()
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class ConfigTestLoadedDocument : public ::testing::TestWithParam<EditCase> {};

TEST_P(ConfigTestLoadedDocument, FileChangesAreIgnoredAcrossCleanup) {
  const EditCase& c = GetParam();
  Scenario s;
  json config = BaseConfig();
  config["outputs"] = json::array({{{"type", "scalar"}}});
  s.WriteConfig(config);
  s.WriteScript(std::string("import json, os\n"
                            "def calc():\n") +
                c.action +
                "    return (1.0,)\n"
                "def other():\n"
                "    return (2.0,)\n");
  const json calc = Call(1, {{"output_size", 1}});
  RunResult r = s.Run(json::array({Call(0), calc, Call(99), Call(0), calc, Call(99), Call(0), Call(3), calc}));
  ASSERT_TRUE(HostRanCleanly(r, 9));
  for (std::size_t i = 0; i < r.calls.size(); ++i) EXPECT_EQ(r[i].status, 0) << "call " << i;
  EXPECT_EQ(r[1].outputs, (std::vector<double>{1.0}));
  EXPECT_EQ(r[4].outputs, (std::vector<double>{1.0})) << "still the configured function";
  EXPECT_EQ(r[7].outputs, (std::vector<double>{0.0, 1.0})) << "still the configured outputs";
  EXPECT_EQ(r[8].outputs, (std::vector<double>{1.0}));

  auto lines = s.LogLines();
  EXPECT_EQ(CountLines(lines, "DEBUG: Reading config file: " + RealDir(s) + "/Tarn.json"), 1u);
  EXPECT_EQ(CountLines(lines, "INFO: Config read successfully."), 1u);
  EXPECT_EQ(CountLines(lines, "--- Python Manager initialization successful ---"), 4u);
  // The rewritten file's level 0 is not applied either: DEBUG lines go on to the end.
  EXPECT_EQ(CountLines(lines, "DEBUG: Tarn called with MethodID: 1"), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ConfigTestLoadedDocument,
    ::testing::Values(EditCase{"Deleted",
                               "    if os.path.exists('Tarn.json'):\n"
                               "        os.remove('Tarn.json')\n"},
                      EditCase{"Rewritten",
                               "    with open('Tarn.json', 'w') as f:\n"
                               "        json.dump({'python_path': '/nowhere', 'script_path': 'model.py',\n"
                               "                   'function_name': 'other', 'log_level': 0,\n"
                               "                   'outputs': [{'type': 'vector', 'dimensions': [3]}]}, f)\n"}),
    CaseName);

}  // namespace
