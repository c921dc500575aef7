// tarn-host init writes a model folder that run and check accept as it is, and overwrites
// nothing.
#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "Scenario.h"

namespace {

namespace fs = std::filesystem;
using tarn_test::json;
using tarn_test::ReadText;
using tarn_test::RunHost;
using tarn_test::Scenario;
using tarn_test::ToolRun;

// The inputs take 1 + 4 + 2 x 3 = 11 values per step, which fixes the header expected below. The
// last argument "." makes the current folder the target, and the tests then look for the files in
// the scenario's folder.
constexpr const char* kInit = "init --input inflow --input levels:vector:4 --input grid:matrix:2:3 --output storage "
                              "--output spill:vector:2 .";

TEST(HostInit, WritesAFolderThatRunsAndChecksAsItIs) {
  Scenario s;  // holds the library as Tarn.so
  ToolRun init = RunHost(s, kInit);
  ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
  EXPECT_EQ(init.err, "");  // a Python with NumPy was found on PATH

  const json config = json::parse(ReadText(s.dir() / "Tarn.json"));
  EXPECT_TRUE(fs::exists(config["python_path"].get<std::string>())) << config.dump();
  // The whole entry is compared, so an extra key in it would fail as surely as a wrong value.
  EXPECT_EQ(config["inputs"][1], json::parse(R"({"name": "levels", "type": "vector", "dimensions": [4]})"));
  EXPECT_EQ(config["inputs"][2]["dimensions"], json::parse("[2, 3]"));
  // Only the first line is compared. A matrix is spelt out row by row, so grid[0][2] comes before
  // grid[1][0].
  EXPECT_EQ(ReadText(s.dir() / "inputs.csv").substr(0, ReadText(s.dir() / "inputs.csv").find('\n')),
            "step,inflow,levels[0],levels[1],levels[2],levels[3],grid[0][0],grid[0][1],grid[0][2],grid[1][0],grid[1][1],"
            "grid[1][2]");

  // The library runs on the files just as init left them; an edit in between would defeat the
  // test.
  ToolRun run = RunHost(s, "run Tarn.so --inputs inputs.csv --out outputs.json");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  const json outputs = json::parse(ReadText(s.dir() / "outputs.json"));
  // The inputs file that init writes holds a single step.
  ASSERT_EQ(outputs["steps"].size(), 1u) << outputs.dump();
  // The generated model returns zeros in the declared shapes: a number for storage, a list of two
  // for spill.
  EXPECT_EQ(outputs["steps"][0]["outputs"], json::parse("[0.0, [0.0, 0.0]]")) << outputs.dump();

  ToolRun check = RunHost(s, "check --strict Tarn.so");
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
}

TEST(HostInit, OverwritesNothing) {
  Scenario s;
  // The content is unlike anything init writes, so the comparison below would show a replaced
  // file.
  s.WriteFile("inputs.csv", "mine\n");
  ToolRun init = RunHost(s, kInit);
  EXPECT_EQ(init.exit_code, 2);
  EXPECT_NE(init.err.find("inputs.csv exists; init writes a new folder and overwrites nothing"), std::string::npos) << init.err;
  EXPECT_EQ(ReadText(s.dir() / "inputs.csv"), "mine\n");
  EXPECT_FALSE(fs::exists(s.dir() / "Tarn.json"));  // nothing written before the refusal
  EXPECT_FALSE(fs::exists(s.dir() / "model.py"));
}

TEST(HostInit, RefusesAnEntryItCannotWrite) {
  const struct {
    const char* args;
    const char* message;
  } cases[] = {
      {"init --input levels:vector --output y .", "the kind must be scalar, vector:N or matrix:R:C"},
      {"init --input levels:vector:0 --output y .", "'0' is not a count from 1 to 1000000"},
      {"init --input 2x --output y .", "the name must be a Python identifier"},
      {"init --input x .", "no --output given"},
  };
  for (const auto& c : cases) {
    // Each case gets its own folder, so the check for Tarn.json cannot be upset by an earlier
    // case.
    Scenario s;
    ToolRun init = RunHost(s, c.args);
    EXPECT_EQ(init.exit_code, 2) << c.args;
    EXPECT_NE(init.err.find(c.message), std::string::npos) << c.args << "\n" << init.err;
    EXPECT_FALSE(fs::exists(s.dir() / "Tarn.json")) << c.args;
  }
}

}  // namespace
