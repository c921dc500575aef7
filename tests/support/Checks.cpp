/*
 * Turns a run's log lines and host results into values and assertions, and builds the JSON steps
 * and configurations that go into a run. The helpers that look for a prefix need lines without
 * their time stamp, since they compare from the first character. For script results, RunReturning
 * writes configuration and script and runs two steps; ExpectWritten relies on that order, taking
 * the output size from result 0 and the values from result 1.
 */
#include "Checks.h"

#include <sstream>
#include <utility>

namespace tarn_test {

// Searching backwards from position 0 can match at the start alone, so the rest of the text isn't
// scanned. An empty prefix matches.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

std::size_t CountPrefixed(const Lines& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += StartsWith(line, prefix);
  return n;
}

Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  // A line break at the end adds no empty line, but one in the middle does: "a\n\nb\n" gives "a",
  // "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Dump(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) out += "  | " + line + "\n";
  return out;
}

std::vector<Lines> CallBlocks(const Lines& lines) {
  std::vector<Lines> blocks;
  for (const std::string& line : lines) {
    if (StartsWith(line, "DEBUG: Tarn called with MethodID: ")) {
      // The marker opens a block even if nothing follows it, so block i belongs to call i. Lines
      // before the first marker, such as the banner, are dropped.
      blocks.emplace_back();
    } else if (!blocks.empty()) {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

Lines ReportedErrors(const Lines& lines) {
  Lines errors;
  for (const std::string& line : lines) {
    if (StartsWith(line, kFatal)) errors.push_back(line.substr(kFatal.size()));
  }
  return errors;
}

std::string ReportedError(const Lines& lines) {
  const Lines errors = ReportedErrors(lines);
  return errors.empty() ? std::string() : errors.front();
}

::testing::AssertionResult HostRanCleanly(const RunResult& r, std::size_t steps) {
  // Checked first, because a host that died may also leave too few results, and its stderr tells
  // more than the count.
  if (r.exit_code != 0) {
    return ::testing::AssertionFailure() << "host exit code " << r.exit_code << "\nstderr:\n" << r.stderr_text;
  }
  if (r.calls.size() != steps) {
    return ::testing::AssertionFailure() << r.calls.size() << " result lines for " << steps << " steps";
  }
  for (std::size_t i = 0; i < r.calls.size(); ++i) {
    if (!r[i].guard_ok) return ::testing::AssertionFailure() << "step " << i << " wrote outside its arrays";
  }
  return ::testing::AssertionSuccess();
}

json Call(int method, const json& extra) {
  json step = Step(method);
  // A field in extra replaces one of the same name, the method included.
  step.update(extra);
  return step;
}

json Calc(double x, double fill, int lib) {
  json step = Calculate(json::array({x}), 1);
  step["fill"] = fill;
  step["lib"] = lib;
  return step;
}

json Entry(const std::string& type) { return json{{"type", type}}; }

json ArrayEntry(const std::string& type, const json& dimensions) {
  return json{{"type", type}, {"dimensions", dimensions}};
}

json ScalarConfig() {
  json config = BaseConfig();
  config["inputs"] = json::array({Entry("scalar")});
  config["outputs"] = json::array({Entry("scalar")});
  return config;
}

json With(json config, const std::string& key, json value) {
  config[key] = std::move(value);
  return config;
}

json Without(json config, const std::string& key) {
  config.erase(key);
  return config;
}

json J(const char* text) { return json::parse(text); }

// _failed lives at module level, so failures() counts what went wrong since the last begin().
// check_view compares the exact type, so a subclass of ndarray fails too.
const char* const kCheckPrelude = R"(import numpy as np
import tarn

_failed = []

def begin():
    _failed.clear()

def check(name, condition):
    if not condition:
        _failed.append(name)
        tarn.log("CHECK FAILED: " + name, 0)

def failures():
    return float(len(_failed))

def check_view(name, a):
    check(name + " is an ndarray", type(a) is np.ndarray)
    check(name + " dtype float64", a.dtype == np.float64)
    check(name + " C-contiguous", a.flags.c_contiguous)
    check(name + " writeable", a.flags.writeable)
    check(name + " owns nothing", not a.flags.owndata)
    check(name + " has no base", a.base is None)

)";

std::string FailedChecks(const Lines& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (line.find("CHECK FAILED: ") != std::string::npos) out += "  " + line + "\n";
  }
  return out;
}

RunResult RunReturning(Scenario& s, const json& outputs, const std::string& script, const std::string& result,
                       double fill, int log_level) {
  s.WriteConfig(With(With(BaseConfig(), "outputs", outputs), "log_level", log_level));
  std::string text = script;
  // Replaces the first RESULT, so the script must hold one and not mention it earlier. Without
  // one, find gives npos and replace throws std::out_of_range.
  text.replace(text.find("RESULT"), 6, result);
  s.WriteScript(text);
  json calculate = Calculate(json::array());
  calculate["fill"] = fill;
  return s.Run(json::array({Step(3), calculate}));
}

void ExpectWritten(const RunResult& r, const Lines& log, const std::vector<double>& written, double fill) {
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(r.calls.size(), 2u) << r.stderr_text;
  ASSERT_EQ(r[0].status, 0) << ReportedError(log);
  const CallResult& call = r[1];
  EXPECT_TRUE(call.guard_ok) << call.raw.dump();
  ASSERT_EQ(call.outputs.size(), static_cast<std::size_t>(r[0].outputs.at(1)));
  // Must precede the resize, which would cut surplus values off and hide them.
  ASSERT_LE(written.size(), call.outputs.size());
  std::vector<double> expected = written;
  // With written {1, 2}, four outputs and fill -1 this expects {1, 2, -1, -1}. The comparison uses
  // ==, so a NaN on either side fails.
  expected.resize(call.outputs.size(), fill);
  EXPECT_EQ(call.outputs, expected);
}

void ExpectOutcome(const CallResult& call, const std::string& reported, const std::string& message, bool is_prefix,
                   const std::string& end) {
  if (message.empty()) {
    EXPECT_EQ(call.status, 0) << reported;
    return;
  }
  EXPECT_EQ(call.status, 1);
  const std::string expected = InCalculate(1, message);
  if (!is_prefix) {
    EXPECT_EQ(reported, expected);
    return;
  }
  EXPECT_TRUE(reported.starts_with(expected)) << reported;
  // Strictly longer, so that some text stands between start and end: with 30 and 5 characters, 35
  // fails and 36 passes.
  EXPECT_GT(reported.size(), expected.size() + end.size()) << "no Python error text: " << reported;
  if (!end.empty()) {
    EXPECT_TRUE(reported.ends_with(end)) << reported;
  }
}

}  // namespace tarn_test
