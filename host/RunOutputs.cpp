/*
 * Turns the decoded outputs of a run into a text summary and a PNG drawing. Both walk the outputs
 * of the argument plan by index, and the same index picks the entry in a step's array, the
 * configured name and the shape, so these must stay in the same order. The drawing is described as
 * a JSON list of panels, written to a temporary file and drawn by a Python child process.
 * PlotUnavailable is a separate question to that Python, which DrawPlot does not ask itself. The
 * summary and the drawing dereference settings.plan unchecked, so it has to be set before either
 * is called.
 */
#include "RunOutputs.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "ChildProcess.h"
#include "ScriptProbe.h"
#include "LibraryPlatform.h"

namespace fs = std::filesystem;

namespace {

// Bounds the matplotlib check as well as the drawing, each run on its own.
constexpr int kPlotSeconds = 300;
constexpr std::size_t kMaxColumns = 12;  // value columns in the summary
constexpr std::size_t kMaxLines = 10;    // lines in one panel of the plot

// JSON has no literals for infinity or NaN, so such values arrive as text. Other text, "nan"
// included, and booleans come out as NaN.
double NumberOf(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Every number of a nested list, in order.
void Flatten(const Json& value, std::vector<double>& out) {
  // Walks depth first, so [[1, 2], [3]] gives 1, 2, 3. Null and objects add nothing, which leaves
  // the result shorter than expected; callers compare sizes before indexing.
  if (value.is_array()) {
    for (const Json& item : value) Flatten(item, out);
  } else if (!value.is_null() && !value.is_object()) {
    out.push_back(NumberOf(value));
  }
}

// Starts inverted (low above high), which doubles as the mark of an empty range: the first finite
// value replaces both ends.
struct Range {
  double low = INFINITY, high = -INFINITY;
  void Add(double v) {
    if (!std::isfinite(v)) return;  // counted on their own
    low = std::min(low, v);
    high = std::max(high, v);
  }
  void AddAll(const std::vector<double>& values) {
    for (double v : values) Add(v);
  }
  std::string Text() const {
    // Still inverted means that no finite value was added. A single value 3 gives "3 .. 3".
    if (low > high) return "none";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g .. %.6g", low, high);
    return buffer;
  }
};

// The last step that decoded the output, or null.
const Json* LastOf(const std::vector<Json>& steps, std::size_t output) {
  // The index is unsigned, so it is tested before the decrement: three steps are visited as 2, 1,
  // 0 and the loop ends without wrapping. The result points into `steps` and lives no longer than
  // that vector.
  for (std::size_t s = steps.size(); s-- > 0;) {
    // The size is checked first because a step may hold fewer outputs than the plan.
    if (output < steps[s].size() && !steps[s][output].is_null()) return &steps[s][output];
  }
  return nullptr;
}

// An unnamed output is called by its index, such as "output_2". The summary and the drawing both
// use this, so the names agree.
std::string Label(const LibrarySettings& settings, std::size_t i) {
  return settings.output_names[i].empty() ? "output_" + std::to_string(i) : settings.output_names[i];
}

}  // namespace

// The value columns are gathered completely before anything is printed, because the width of the
// first column depends on the longest name of all outputs.
void PrintOutputSummary(FILE* out, const LibrarySettings& settings, const std::vector<Json>& steps) {
  if (steps.empty()) return;
  const ArgumentPlan& plan = *settings.plan;
  // Value columns: one per double, over the steps.
  std::vector<std::string> names;
  std::vector<std::vector<double>> columns;  // per column, per step
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    if (plan.outputs[i].kind != OutputKind::Value) continue;
    const std::vector<std::string> elements = ElementNames(Label(settings, i), settings.output_shapes[i], plan.outputs[i].count);
    // Columns of all value outputs share one flat list. With outputs of 3 and 2 elements, the
    // first takes columns 0 to 2 and the second has base 3 and takes 3 and 4.
    const std::size_t base = columns.size();
    names.insert(names.end(), elements.begin(), elements.end());
    columns.resize(base + elements.size());
    for (const Json& step : steps) {
      std::vector<double> values;
      if (i < step.size()) Flatten(step[i], values);
      for (std::size_t e = 0; e < elements.size(); ++e) {
        // Each column gets exactly one entry per step, NaN where the step returned too little.
        // This keeps the position in a column equal to the step and makes back() below the value
        // of the last step.
        columns[base + e].push_back(e < values.size() ? values[e] : std::nan(""));
      }
    }
  }
  // Six is the length of the heading "output", the least the column needs.
  std::size_t width = 6;
  for (const auto& name : names) width = std::max(width, name.size());
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    // The time series and lookup tables are printed under the table with the same width, so their
    // names count too.
    if (plan.outputs[i].kind != OutputKind::Value) width = std::max(width, Label(settings, i).size());
  }
  // The `*` in a printf format takes an int, not a size_t.
  const int w = static_cast<int>(width);
  if (!names.empty()) {
    std::fprintf(out, "  %-*s %14s %14s %14s %14s\n", w, "output", "min", "mean", "max", "last");
    // min, mean and max are over the finite values; the steps that held NaN or inf are counted
    // below the table, every column of them, with the first such step.
    std::vector<std::string> odd;
    for (std::size_t c = 0; c < names.size(); ++c) {
      double low = INFINITY, high = -INFINITY, sum = 0.0;
      std::size_t finite = 0, nan = 0, inf = 0, first = 0;
      for (std::size_t step = 0; step < columns[c].size(); ++step) {
        const double v = columns[c][step];
        if (!std::isfinite(v)) {
          // The conditional yields a reference to one of the two counters, and that one is
          // incremented.
          ++(std::isnan(v) ? nan : inf);
          // Steps are counted from 1 here, which leaves 0 free to mean that none was found yet.
          if (!first) first = step + 1;
          continue;
        }
        low = std::min(low, v);
        high = std::max(high, v);
        sum += v;
        ++finite;
      }
      if (nan || inf) {
        // With 2 NaN and 1 inf in 5 steps, beginning at the third, the line reads "x: NaN in 2,
        // inf in 1 of 5 steps, the first at step 3".
        std::string what = nan ? "NaN in " + std::to_string(nan) : "";
        if (inf) what += (nan ? ", inf in " : "inf in ") + std::to_string(inf);
        odd.push_back(names[c] + ": " + what + " of " + std::to_string(columns[c].size()) + " steps, the first at step " +
                      std::to_string(first));
      }
      // Placed after the check above, so a column too far right for the table is still reported
      // when it held NaN or inf.
      if (c >= kMaxColumns) continue;
      // Without a finite value the mean would divide by zero and low and high would still be
      // infinities, so all three are shown as NaN.
      const double mean = finite ? sum / static_cast<double>(finite) : std::nan("");
      std::fprintf(out, "  %-*s %14.6g %14.6g %14.6g %14.6g\n", w, names[c].c_str(), finite ? low : std::nan(""), mean,
                   finite ? high : std::nan(""), columns[c].back());
    }
    if (names.size() > kMaxColumns) std::fprintf(out, "  ... and %zu more columns\n", names.size() - kMaxColumns);
    for (const std::string& line : odd) std::fprintf(out, "  %s\n", line.c_str());
  }
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    const OutputKind kind = plan.outputs[i].kind;
    if (kind == OutputKind::Value) continue;
    const Json* last = LastOf(steps, i);
    // The other two kinds are decoded to objects. An output that was null in every step, or whose
    // last decoded entry is no object, gets a short line instead.
    if (!last || !last->is_object()) {
      std::fprintf(out, "  %-*s %s, not read back\n", w, Label(settings, i).c_str(),
                   kind == OutputKind::TimeSeries ? "time series" : "lookup table");
      continue;
    }
    std::vector<double> data;
    Flatten((*last)["data"], data);
    Range values;
    values.AddAll(data);
    // The steps whose block held NaN or inf anywhere, and the first of them.
    std::size_t odd_steps = 0, first_odd = 0;
    // All members of the block are flattened, the timestamps as well as the data, and a step
    // counts once however many such values it holds. A null entry has no items and is not counted.
    for (std::size_t step = 0; step < steps.size(); ++step) {
      std::vector<double> all;
      if (i < steps[step].size()) {
        for (const auto& [key, item] : steps[step][i].items()) Flatten(item, all);
      }
      if (std::any_of(all.begin(), all.end(), [](double v) { return !std::isfinite(v); })) {
        ++odd_steps;
        if (!first_odd) first_odd = step + 1;
      }
    }
    const std::string odd = odd_steps ? "; NaN or inf in " + std::to_string(odd_steps) + " of " +
                                            std::to_string(steps.size()) + " steps, the first at step " +
                                            std::to_string(first_odd)
                                      : "";
    if (kind == OutputKind::TimeSeries) {
      // At least one step passes the test below, since `last` was found to be an object in one of
      // them. So `fewest` does not keep its starting value.
      std::size_t fewest = std::numeric_limits<std::size_t>::max(), most = 0;
      for (const Json& step : steps) {
        if (i >= step.size() || !step[i].is_object()) continue;
        const std::size_t points = step[i]["timestamps"].size();
        fewest = std::min(fewest, points);
        most = std::max(most, points);
      }
      std::vector<double> times;
      Flatten((*last)["timestamps"], times);
      Range span;
      span.AddAll(times);
      // Steps with 38 to 40 points print "38..40"; an equal count prints as one number.
      const std::string points = fewest == most ? std::to_string(most) : std::to_string(fewest) + ".." + std::to_string(most);
      std::fprintf(out, "  %-*s time series, %s points per step; last step: times %s, values %s%s\n", w,
                   Label(settings, i).c_str(), points.c_str(), span.Text().c_str(), values.Text().c_str(), odd.c_str());
    } else {
      const Json& table = *last;
      // The labels give the size: 4 row, 3 column and 2 layer labels print "4 x 3 x 2", and a
      // table with row labels alone prints "4".
      std::string size = std::to_string(table.value("row_labels", Json::array()).size());
      if (table.contains("col_labels")) size += " x " + std::to_string(table["col_labels"].size());
      if (table.contains("layer_labels")) size += " x " + std::to_string(table["layer_labels"].size());
      std::fprintf(out, "  %-*s lookup table, %lld-D; last step: %s, values %s%s\n", w, Label(settings, i).c_str(),
                   static_cast<long long>(table.value("table_dim", 0)), size.c_str(), values.Text().c_str(), odd.c_str());
    }
  }
}

namespace {

// pyplot is imported too because the drawing needs it; a matplotlib whose pyplot fails to load
// must not pass the check.
constexpr const char* kMatplotlibCheck = "import matplotlib, matplotlib.pyplot";

// Takes the JSON file and the PNG path as arguments. float() also accepts the texts "inf" and
// "nan", so values that JSON cannot hold pass through as strings. Text labels are thinned to at
// most 12 ticks: 30 labels give (30 + 11) // 12 = 3, so every third is shown, 10 in all.
constexpr const char* kPlotCode = R"PY(
import json, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt
with open(sys.argv[1]) as f:
    plot = json.load(f)
panels = plot["panels"]
fig, axes = plt.subplots(len(panels), 1, figsize=(9, 2.8 * len(panels)), squeeze=False)
for ax, panel in zip(axes[:, 0], panels):
    # Labels that are not all numbers (dates, names) are drawn at their steps' places.
    try:
        xs = [float(x) for x in panel["x"]]
        ticks = None
    except (TypeError, ValueError):
        ticks = [str(x) for x in panel["x"]]
        xs = list(range(len(ticks)))
    for line in panel["lines"]:
        ax.plot(xs, [float(y) for y in line["y"]], label=line["label"])
    if ticks:
        every = max(1, (len(ticks) + 11) // 12)
        ax.set_xticks(xs[::every])
        ax.set_xticklabels(ticks[::every], rotation=30, ha="right", fontsize="small")
    ax.set_title(panel["title"])
    ax.set_xlabel(panel["x_label"])
    if len(panel["lines"]) > 1:
        ax.legend(fontsize="small")
    ax.grid(True, alpha=0.3)
fig.tight_layout()
fig.savefig(sys.argv[2], dpi=100)
)PY";

// `problem` is written only when the result is empty.
std::string Program(const LibrarySettings& settings, std::string& problem) {
  std::string looked_for;
  std::string program = PythonProgram(settings.python_path, looked_for);
  if (program.empty()) problem = "the Python home '" + settings.python_path + "' has no Python program (looked for " + looked_for + ")";
  return program;
}

// A child that never started has no error output, so its start error is preferred. Otherwise the
// last line is taken, which for a Python traceback names the exception.
std::string LastWords(const ChildResult& child) {
  std::string text = child.start_error.empty() ? child.err : child.start_error;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

}  // namespace

// Asks the configured interpreter itself by running the import in a child, since matplotlib may be
// installed for another Python on the same machine.
std::string PlotUnavailable(const LibrarySettings& settings) {
  std::string problem;
  const std::string program = Program(settings, problem);
  if (program.empty()) return "--plot needs the configured Python, but " + problem;
  const ChildResult child = RunChild({program, "-c", kMatplotlibCheck}, PythonEnvironment(settings.python_path), kPlotSeconds);
  if (child.started && !child.timed_out && child.exit_code == 0) return {};
  return "--plot needs matplotlib, which the Python at '" + settings.python_path + "' cannot import (" +
         LastWords(child) + "). Install it: on Debian apt-get install python3-matplotlib, elsewhere " + program +
         " -m pip install matplotlib";
}

std::string DrawPlot(const LibrarySettings& settings, const std::vector<Json>& steps, const StepAxis& axis,
                     const std::string& path, std::string& left_out) {
  const ArgumentPlan& plan = *settings.plan;
  Json panels = Json::array();
  Json step_numbers = Json::array();
  // Labels are used only if there is one for every step; otherwise the whole axis is numbered from
  // 1, never a mix of both.
  const bool labelled = !axis.header.empty() && axis.labels.size() >= steps.size();
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (labelled) {
      step_numbers.push_back(axis.labels[s]);
    } else {
      step_numbers.push_back(s + 1);
    }
  }
  // Names are appended below, so whatever the caller's string held must go first.
  left_out.clear();
  for (std::size_t i = 0; i < plan.outputs.size(); ++i) {
    const std::string label = Label(settings, i);
    Json panel = {{"title", label}, {"lines", Json::array()}};
    if (plan.outputs[i].kind == OutputKind::Value) {
      const std::vector<std::string> elements = ElementNames(label, settings.output_shapes[i], plan.outputs[i].count);
      // An output of 25 elements gets 10 lines, and the title then says that these are the first
      // 10.
      std::vector<Json> lines(std::min(elements.size(), kMaxLines), Json::array());
      for (const Json& step : steps) {
        std::vector<double> values;
        if (i < step.size()) Flatten(step[i], values);
        // A missing value is sent as "nan" so that every line has as many points as the x axis;
        // matplotlib refuses to plot lists of different lengths.
        for (std::size_t e = 0; e < lines.size(); ++e) lines[e].push_back(e < values.size() ? JsonFromDouble(values[e]) : Json("nan"));
      }
      for (std::size_t e = 0; e < lines.size(); ++e) panel["lines"].push_back({{"label", elements[e]}, {"y", lines[e]}});
      panel["x"] = step_numbers;
      panel["x_label"] = labelled ? axis.header : "step";
      if (elements.size() > kMaxLines) panel["title"] = label + " (first " + std::to_string(kMaxLines) + " elements)";
    } else if (plan.outputs[i].kind == OutputKind::TimeSeries) {
      const Json* last = LastOf(steps, i);
      if (!last || !last->is_object()) continue;
      panel["x"] = (*last)["timestamps"];
      panel["x_label"] = "time";
      panel["title"] = label + " (time series of the last step)";
      // "data" is (T,), (R, T) or (R, C, T): one line per row (and column).
      const Json& data = (*last)["data"];
      std::vector<std::pair<std::string, Json>> series;
      // The nesting of the first element tells the shape: plain numbers mean a single curve, which
      // keeps the bare label. Below, curves are called label[r] or label[r][c].
      if (!data.empty() && !data[0].is_array()) {
        series.emplace_back(label, data);
      } else {
        for (std::size_t r = 0; r < data.size(); ++r) {
          if (!data[r].empty() && data[r][0].is_array()) {
            for (std::size_t c = 0; c < data[r].size(); ++c) {
              series.emplace_back(label + "[" + std::to_string(r) + "][" + std::to_string(c) + "]", data[r][c]);
            }
          } else {
            series.emplace_back(label + "[" + std::to_string(r) + "]", data[r]);
          }
        }
      }
      for (std::size_t l = 0; l < series.size() && l < kMaxLines; ++l) {
        panel["lines"].push_back({{"label", series[l].first}, {"y", series[l].second}});
      }
    } else {
      // A lookup table is no curve over the steps.
      left_out += (left_out.empty() ? "" : ", ") + std::string("output #") + std::to_string(i) + " (" +
                  EntryLabel(settings, false, i) + ")";
      // Skips the push below, so that a table leaves no empty panel.
      continue;
    }
    panels.push_back(std::move(panel));
  }
  // Returns before a file is written or Python is started. `left_out` is already filled, so the
  // caller can name the tables even then.
  if (panels.empty()) return "no output to draw (lookup tables are not drawn)";

  std::string problem;
  const std::string program = Program(settings, problem);
  if (program.empty()) return problem;
  std::error_code error;
  // The data goes beside the picture: run.png gives run.plot.json, and a file already there is
  // overwritten.
  const fs::path data_file = LibraryPlatform::PathOf(path).replace_extension(".plot.json");
  {
    // The enclosing block ends the stream's life, so the data is flushed and the file closed
    // before the child opens it.
    std::ofstream file(data_file, std::ios::binary | std::ios::trunc);
    file << Json({{"panels", panels}}).dump();
    if (!file) return "cannot write " + LibraryPlatform::TextOf(data_file);
  }
  std::vector<std::string> environment = PythonEnvironment(settings.python_path);
  // matplotlib reads this variable while it is imported, before the script's own use("Agg") runs.
  // Agg draws without a display.
  environment.push_back("MPLBACKEND=Agg");
  const ChildResult child = RunChild({program, "-c", kPlotCode, LibraryPlatform::TextOf(data_file), path}, environment, kPlotSeconds);
  // Removed before the result is looked at, so that no return below leaves the file behind. With
  // the error code a failed removal does not throw and does not hide the drawing's result.
  fs::remove(data_file, error);
  if (!child.started) return child.start_error;
  if (child.timed_out) return "drawing took longer than " + std::to_string(kPlotSeconds) + " s";
  if (child.exit_code != 0) return "matplotlib failed: " + LastWords(child);
  return {};
}
