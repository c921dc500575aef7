// The configuration file: where it is looked for, the log settings taken from it on the first
// call, and when the document is (re)loaded. Pure path and value rules run in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// What ReportVersion writes into outputs[0].
const double kVersionNumber = std::bit_cast<double>(std::uint64_t{0x3FFE147AE147AE15});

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

// A log setting of the wrong JSON kind is replaced by its default, the log says so on the first
// call, and every start of the Python manager refuses the configuration with that reason.
struct BadLogSettingCase {
  const char* name;
  const char* key;
  json value;
  const char* type_name;  // in the JSON library's type error
};

void PrintTo(const BadLogSettingCase& c, std::ostream* os) { *os << c.key << " = " << c.value.dump(); }

class ConfigTestBadLogSetting : public ::testing::TestWithParam<BadLogSettingCase> {};

TEST_P(ConfigTestBadLogSetting, FallsBackSaysWhyAndRefusesToStart) {
  const BadLogSettingCase& c = GetParam();
  Scenario s;
  json config = ScalarConfig();
  config[c.key] = c.value;
  s.WriteConfig(config).WriteScript(kConstantScript);

  RunResult r = s.Run(json::array({Call(2, {{"fill", 3.0}}), Call(0, {{"fill", 3.0}}), Call(3, {{"fill", 3.0}}),
                                   Call(1, {{"inputs", {1.0}}, {"output_size", 1}, {"fill", 3.0}}),
                                   Call(99, {{"fill", 3.0}}), Call(2, {{"fill", 3.0}})}));
  ASSERT_TRUE(HostRanCleanly(r, 6));
  const std::vector<int> statuses = {0, 1, 1, 1, 0, 0};
  for (std::size_t i = 0; i < r.calls.size(); ++i) EXPECT_EQ(r[i].status, statuses[i]) << "call " << i;
  EXPECT_EQ(r[0].outputs, (std::vector<double>{kVersionNumber, 3.0}));
  EXPECT_EQ(r[2].outputs, (std::vector<double>{3.0, 3.0}));
  EXPECT_EQ(r[3].outputs, (std::vector<double>{3.0}));

  const bool level = std::string(c.key) == "log_level";
  const std::string fault = std::string("Error: The config file's \"") + c.key +
                            "\" is not usable ([json.exception.type_error.302] type must be " +
                            (level ? "number" : "string") + ", but is " + c.type_name + "), so the " +
                            (level ? "log level is 0." : "log is " + RealDir(s) + "/Tarn_log.txt.");
  ASSERT_TRUE(s.LogExists()) << "the log is at its default place";
  const auto lines = s.LogLines();
  ASSERT_GT(lines.size(), kBanner.size());
  EXPECT_EQ(lines[kBanner.size()], "ERROR: " + fault) << "the first call says why";
  EXPECT_EQ(ReportedErrors(lines),
            (Lines{fault, fault, "Calculate #1: Error: Python function not loaded."}));
  // The other setting is kept: "log_level" 3 from the configuration when only "script_name" is wrong.
  EXPECT_EQ(HasLine(lines, "INFO: Reporting version to GoldSim: 1.8.8"), !level) << Dump(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ConfigTestBadLogSetting,
    ::testing::Values(BadLogSettingCase{"LogLevelString", "log_level", json("3"), "string"},
                      BadLogSettingCase{"LogLevelNull", "log_level", json(), "null"},
                      BadLogSettingCase{"LogLevelList", "log_level", json::array({3}), "array"},
                      BadLogSettingCase{"ScriptNameNumber", "script_name", json(5), "number"},
                      BadLogSettingCase{"ScriptNameNull", "script_name", json(), "null"}),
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

// With the file unreadable, the first call falls back to the default log at level 0 and says
// why, and every start of the Python manager tries the file again and fails the same way. None
// of these may block or fail the call that does not need the file (ReportVersion).
enum class FileKind { Missing, Text, Folder, Fifo, Device, ReadError, TooLarge };

struct UnreadableCase {
  const char* name;
  FileKind kind;
  std::string text;  // the file's text (Text) or the reason the library gives (the others)
  Lines reported = {};  // Text: the error reported, its first line and the quoted line with its caret
};

void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class ConfigTestUnreadableFile : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(ConfigTestUnreadableFile, DefaultsForTheLogSaysWhyAndEveryStartFails) {
  const UnreadableCase& c = GetParam();
  Scenario s;
  const fs::path file = s.dir() / "Tarn.json";
  switch (c.kind) {
    case FileKind::Missing: break;
    case FileKind::Text: s.WriteConfigText(c.text); break;
    case FileKind::Folder: fs::create_directory(file); break;
    case FileKind::Fifo: ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); break;
    case FileKind::Device: fs::create_symlink("/dev/null", file); break;
    case FileKind::ReadError: fs::create_symlink("/proc/self/mem", file); break;  // reading offset 0 fails
    case FileKind::TooLarge:
      std::ofstream(file).put(' ');
      fs::resize_file(file, kConfigFileLimit + 1);  // sparse: nothing of it is written
      break;
  }
  s.WriteScript(kConstantScript);
  RunResult r = s.Run(json::array({Call(2, {{"fill", 2.0}}), Call(0), Call(3, {{"fill", 2.0}}), Call(0)}));
  ASSERT_TRUE(HostRanCleanly(r, 4));
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].outputs, (std::vector<double>{kVersionNumber, 2.0}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(r[i].status, 1) << "call " << i;
  EXPECT_EQ(r[2].outputs, (std::vector<double>{2.0, 2.0}));

  const std::string path = RealDir(s) + "/Tarn.json";
  // Level 0 at the default path: the banner, then what each call that fails for it says. A
  // file that cannot be read is named with its path, then reported; a document that does not
  // parse is reported once per call, with its line quoted. The first call, which succeeds,
  // says why the log is at its default only when the file could not be read.
  Lines first, per_start;
  if (c.kind == FileKind::Missing) {
    first = {"ERROR: Error: Could not open config.json at path: " + path};
    per_start = {first[0], kFatal + "Error: Could not open config.json"};
  } else if (c.kind == FileKind::Text) {
    per_start = c.reported;
    per_start[0] = kFatal + per_start[0];
  } else {
    first = {"ERROR: Error: Could not read config.json at path: " + path + " (" + c.text + ")"};
    per_start = {first[0], kFatal + "Error: Could not read config.json (" + c.text + ")"};
  }
  Lines expected = kBanner;
  expected.insert(expected.end(), first.begin(), first.end());
  for (int start = 0; start < 3; ++start) expected.insert(expected.end(), per_start.begin(), per_start.end());
  EXPECT_EQ(s.LogLines(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigTestUnreadableFile,
    ::testing::Values(
        UnreadableCase{"Missing", FileKind::Missing, ""},
        UnreadableCase{"NotJson", FileKind::Text, "{\"python_path\": /usr}",
                       {"Error: Tarn.json is not valid JSON: line 1, column 17: syntax error while parsing value - "
                        "invalid literal; last read: '\"python_path\": /'.",
                        "    {\"python_path\": /usr}", "                    ^"}},
        UnreadableCase{"TrailingComma", FileKind::Text, "{\n  \"log_level\": 3,\n  \"outputs\": [],\n}",
                       {"Error: Tarn.json is not valid JSON: line 3, column 16: a comma after the last item of an "
                        "object (a trailing comma), which JSON does not allow: remove it.",
                        "      \"outputs\": [],", "                   ^"}},
        UnreadableCase{"TrailingCommaInAList", FileKind::Text, "{\"inputs\": [{\"type\": \"scalar\"},]}",
                       {"Error: Tarn.json is not valid JSON: line 1, column 31: a comma after the last item of a list "
                        "(a trailing comma), which JSON does not allow: remove it.",
                        "    {\"inputs\": [{\"type\": \"scalar\"},]}", "                                  ^"}},
        UnreadableCase{"Comment", FileKind::Text, "// settings\n{\"log_level\": 3}",
                       {"Error: Tarn.json is not valid JSON: line 1, column 1: a comment, which JSON does not allow: "
                        "remove it.",
                        "    // settings", "    ^"}},
        UnreadableCase{"CommentAfterAValue", FileKind::Text, "{\"log_level\": 3 /* debug */}",
                       {"Error: Tarn.json is not valid JSON: line 1, column 17: a comment, which JSON does not allow: "
                        "remove it.",
                        "    {\"log_level\": 3 /* debug */}", "                    ^"}},
        UnreadableCase{"SingleQuotes", FileKind::Text, "{\n\t'log_level': 3\n}",
                       {"Error: Tarn.json is not valid JSON: line 2, column 2: text in single quotes; JSON takes "
                        "double quotes (\"...\") only.",
                        "    \t'log_level': 3", "    \t^"}},
        UnreadableCase{"WindowsPath", FileKind::Text, "{\"python_path\": \"C:\\Python311\"}",
                       {"Error: Tarn.json is not valid JSON: line 1, column 20: a single backslash, which starts an "
                        "escape in JSON; write a Windows path with doubled backslashes (C:\\\\Python311) or with "
                        "forward slashes (C:/Python311).",
                        "    {\"python_path\": \"C:\\Python311\"}", "                       ^"}},
        UnreadableCase{"WindowsPathWithAUnicodeEscape", FileKind::Text, "{\"python_path\": \"C:\\users\\me\"}",
                       {"Error: Tarn.json is not valid JSON: line 1, column 20: a single backslash, which starts an "
                        "escape in JSON; write a Windows path with doubled backslashes (C:\\\\Python311) or with "
                        "forward slashes (C:/Python311).",
                        "    {\"python_path\": \"C:\\users\\me\"}", "                       ^"}},
        UnreadableCase{"EmptyFile", FileKind::Text, "",
                       {"Error: Tarn.json is not valid JSON: line 1, column 1: the file holds no JSON (it is empty)."}},
        UnreadableCase{"NumberOutOfRange", FileKind::Text, "{\"log_level\": 3, \"unused\": 1e400}",
                       {"JSON parse error: [json.exception.out_of_range.406] number overflow parsing '1e400'"}},
        UnreadableCase{"Folder", FileKind::Folder, "it is a folder, not a file"},
        UnreadableCase{"Fifo", FileKind::Fifo, "it is a FIFO (named pipe), not a regular file"},
        UnreadableCase{"Device", FileKind::Device, "it is a device, not a regular file"},
        UnreadableCase{"ReadError", FileKind::ReadError, "read error: Input/output error"},
        UnreadableCase{"TooLarge", FileKind::TooLarge, "it holds 67108865 bytes, more than the limit of 64 MiB"}),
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
  if (c.read_again) {
    EXPECT_EQ(CountPrefixed(lines, "ERROR: Fatal error to report to GoldSim: Error: Tarn.json is not valid JSON: line 1, "
                                   "column 3: "),
              2u);
  } else {
    EXPECT_FALSE(HasLineContaining(lines, "not valid JSON")) << "the loaded document must be kept";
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
  bool changed;        // each start after a cleanup warns that the file has changed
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
  const std::string warning = "WARNING: The configuration file " + RealDir(s) +
                              "/Tarn.json has changed since it was read. The running configuration is the one "
                              "read when the library was loaded, because GoldSim sized its arrays from it; restart "
                              "GoldSim to use the new one (the library stays loaded in GoldSim's process until that "
                              "ends).";
  EXPECT_EQ(CountLines(lines, warning), c.changed ? 2u : 0u) << Dump(lines);
  if (c.changed) {
    const std::vector<Lines> blocks = CallBlocks(lines);
    ASSERT_EQ(blocks.size(), 9u);
    EXPECT_TRUE(HasLine(blocks[3], warning) && HasLine(blocks[6], warning)) << "at each start after a cleanup";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ConfigTestLoadedDocument,
    ::testing::Values(EditCase{"Untouched", "", false},
                      EditCase{"Deleted",
                               "    if os.path.exists('Tarn.json'):\n"
                               "        os.remove('Tarn.json')\n",
                               false},
                      EditCase{"Rewritten",
                               "    with open('Tarn.json', 'w') as f:\n"
                               "        json.dump({'python_path': '/nowhere', 'script_path': 'model.py',\n"
                               "                   'function_name': 'other', 'log_level': 0,\n"
                               "                   'outputs': [{'type': 'vector', 'dimensions': [3]}]}, f)\n",
                               true}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// Messages quote a bounded excerpt of an entry: an entry nested thousands of levels deep must
// not exhaust a 1 MiB stack (Windows gives its threads no more) on the way into a message.

std::string Nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

struct ExcerptCase {
  const char* name;
  const char* key;     // where the value goes
  std::string value;   // JSON text
  std::string reason;  // the start of the error reported to GoldSim; empty: accepted
};

void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }

class ConfigTestExcerpt : public ::testing::TestWithParam<ExcerptCase> {};

TEST_P(ConfigTestExcerpt, NoMessageWalksTheWholeEntry) {
  const ExcerptCase& c = GetParam();
  Scenario s;
  std::string text = BaseConfig().dump();
  text.pop_back();
  s.WriteConfigText(text + ", \"" + c.key + "\": " + c.value + "}").WriteScript(kConstantScript).LimitStack(1024);
  RunResult r = s.Run(json::array({Call(3, {{"fill", 2.0}})}));
  ASSERT_TRUE(HostRanCleanly(r, 1));
  const auto lines = s.LogLines();
  if (c.reason.empty()) {
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].outputs, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(ReportedErrors(lines), Lines{});
    return;
  }
  EXPECT_EQ(r[0].status, 1);
  EXPECT_EQ(r[0].outputs, (std::vector<double>{2.0, 2.0}));
  const std::string reported = ReportedError(lines);
  EXPECT_TRUE(StartsWith(reported, c.reason)) << reported.substr(0, 300);
  EXPECT_LT(reported.size(), 200u) << "a bounded excerpt";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ConfigTestExcerpt,
    ::testing::Values(
        ExcerptCase{"NestedInput", "inputs", "[" + Nested(7000) + "]",
                    "Error: Input #0 is not a JSON object: [[[[[[[[[[[[[[[[[[[["},
        ExcerptCase{"NestedOutput", "outputs", "[{\"type\": \"scalar\"}, " + Nested(7000) + "]",
                    "Error: Output #1 is not a JSON object: [[[[[[[[[[[[[[[[[[[["},
        ExcerptCase{"NestedInObject", "inputs", "[{\"a\": " + Nested(7000) + "}]",
                    "Error: Input #0 has no \"type\"."},
        ExcerptCase{"LongString", "inputs", "[\"" + std::string(100000, 'x') + "\"]",
                    "Error: Input #0 is not a JSON object: \"xxxxxxxxxx"},
        ExcerptCase{"NestedDimensions", "inputs", "[{\"type\": \"vector\", \"dimensions\": " + Nested(7000) + "}]",
                    "C++ exception: [json.exception.type_error.302] type must be number, but is array"},
        ExcerptCase{"NestedIgnoredKey", "unused", Nested(7000), ""}),
    CaseName);

// ---------------------------------------------------------------------------------------------
// A link to the library is a library of its own name: flow.so -> Tarn.so reads flow.json and
// writes flow_log.txt, whether the host loads it by a relative or an absolute name.

struct LinkCase {
  const char* name;
  const char* link;  // relative to the scenario folder
  const char* target;
  bool absolute;     // the host names the link by its absolute path
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.link; }

class ConfigTestLinkedLibrary : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ConfigTestLinkedLibrary, IsKnownByTheNameItWasLoadedUnder) {
  const LinkCase& c = GetParam();
  Scenario s;
  fs::create_directories((s.dir() / c.link).parent_path());
  fs::create_symlink(c.target, s.dir() / c.link);
  const std::string base = fs::path(c.link).replace_extension().string();
  s.WriteConfig(BaseConfig(), c.link);
  json decoy = BaseConfig();
  decoy["script_name"] = "decoy";
  decoy.erase("python_path");
  s.WriteConfig(decoy).WriteScript(kConstantScript);

  const std::string library = c.absolute ? (s.dir() / c.link).string() : std::string(c.link);
  RunResult r = s.Run(json::array({Call(2, {{"output_size", 1}}), Call(0)}), {library});
  ASSERT_TRUE(HostRanCleanly(r, 2));
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].outputs, (std::vector<double>{kVersionNumber}));
  EXPECT_EQ(r[1].status, 0) << "the link's configuration names Python";
  ASSERT_TRUE(s.LogExists(base + "_log.txt")) << "files: " << ::testing::PrintToString(FilesIn(s.dir()));
  EXPECT_TRUE(HasLine(s.LogLines(base + "_log.txt"), "DEBUG: Reading config file: " + RealDir(s) + "/" + base + ".json"));
  EXPECT_FALSE(s.LogExists("decoy_log.txt"));
  EXPECT_FALSE(s.LogExists("Tarn_log.txt"));
}

INSTANTIATE_TEST_SUITE_P(Names, ConfigTestLinkedLibrary,
                         ::testing::Values(LinkCase{"Relative", "flow.so", "Tarn.so", false},
                                           LinkCase{"Absolute", "flow.so", "Tarn.so", true},
                                           LinkCase{"RelativeInFolder", "models/flow.so", "../Tarn.so", false},
                                           LinkCase{"AbsoluteInFolder", "models/flow.so", "../Tarn.so", true}),
                         CaseName);

}  // namespace
