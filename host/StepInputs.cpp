/*
 * Turns an inputs file into one array of doubles per step and refuses a file that does not fit the
 * configuration's inputs. Reading comes first and knows nothing of the configuration:
 * ReadInputFile fills an InputFile with JSON items or with CSV cells still held as text.
 * PrepareInputs then takes that InputFile together with the settings. JSON steps are flattened and
 * walked by CheckLayout, while CSV columns are placed by MatchHeader and their cells converted by
 * CsvNumber. Problems end the work as a HostError, and nothing is kept between calls.
 */
#include "StepInputs.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>

#include "CallSequence.h"
#include "HostError.h"
#include "LibraryPlatform.h"

namespace {

// Inserting an empty stream buffer sets the fail bit on `text`, not on the source, and only the
// source's bad() is tested. An empty file therefore comes back as an empty string, and the parsers
// report it.
std::string ReadWhole(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) throw HostError("cannot read the inputs from standard input");
  } else {
    std::ifstream file(LibraryPlatform::PathOf(path), std::ios::binary);
    if (!file) throw HostError(path + ": cannot open the inputs file");
    text << file.rdbuf();
    if (file.bad()) throw HostError(path + ": cannot read the inputs file");
  }
  return text.str();
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because bytes of UTF-8 text above 127 can be negative as
  // char, for which std::tolower is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The length test comes first, since the subtraction would wrap around for a text shorter than
  // `end`.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string Trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// Each accepted step adds one entry to `items` and one to `labels`, so the same index addresses
// both in PrepareInputs.
void ReadJsonSteps(const std::string& text, InputFile& file) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::parse_error& e) {
    throw HostError(file.name + ": not valid JSON: " + e.what());
  }
  if (document.is_object()) {
    // "steps" has to be the only key, so a stray or misspelt key beside it is reported rather than
    // ignored.
    if (!document.contains("steps") || document.size() != 1) {
      throw HostError(file.name + ": expected a list of steps or {\"steps\": [...]}");
    }
    // The list is copied out first because it lives inside the very value that is being replaced.
    document = Json(document["steps"]);
  }
  if (!document.is_array()) throw HostError(file.name + ": expected a list of steps or {\"steps\": [...]}");
  for (std::size_t i = 0; i < document.size(); ++i) {
    const Json& step = document[i];
    const std::string where = file.name + " step " + std::to_string(i + 1);
    if (step.is_array()) {
      file.items.push_back(step);
      // A bare list has no label; the empty entry keeps `labels` in step with `items`.
      file.labels.emplace_back();
      continue;
    }
    if (!step.is_object() || !step.contains("inputs")) {
      throw HostError(where + ": a step is a list of input items or {\"inputs\": [...], \"label\": ...}");
    }
    for (const auto& [key, value] : step.items()) {
      if (key != "inputs" && key != "label") throw HostError(where + ": unknown key \"" + key + "\"");
    }
    file.items.push_back(step["inputs"]);
    file.labels.push_back(step.contains("label") ? std::optional<Json>(step["label"]) : std::nullopt);
  }
}

// Checks a step's input array against the inputs' layout as the library will walk it. A
// time-series header whose counts the library refuses ends the walk: the library reports
// that itself without reading further.
void CheckLayout(const std::vector<double>& values, const ArgumentPlan& plan, const std::string& where) {
  // `cursor` is the double at which the next input starts. For a scalar, an array of 3 and a
  // scalar it goes 0, 1, 4 and ends at 5, which must be the step's size.
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const InputSpec& argument = plan.inputs[i];
    std::size_t size = 1;
    if (argument.kind == InputKind::Array) {
      size = static_cast<std::size_t>(argument.count);
    } else if (argument.kind == InputKind::TimeSeries) {
      // The header is read below through a raw pointer, so it must lie wholly within the step.
      // Passing this test also means that `cursor` is not beyond the end, so the later
      // subtractions from values.size() cannot wrap.
      if (cursor + kTimeSeriesHeaderSize > values.size()) {
        throw HostError(where + ": input #" + std::to_string(i) + " needs a time-series header at double " +
                        std::to_string(cursor) + ", but the step holds only " + std::to_string(values.size()));
      }
      const double* header = values.data() + cursor;
      auto count = [](double v, double& out) {
        // Accepts what truncates to a 32-bit signed integer: 2147483647.9 gives 2147483647, while
        // 2147483648 is refused. The negated form refuses NaN too, as both comparisons are false
        // for it.
        if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
        out = std::trunc(v);
        return true;
      };
      double rows = 0, cols = 0, points = 0;
      if (!count(header[4], rows) || !count(header[5], cols) || !count(header[7], points) || points < 0) return;
      // One time per point plus rows x cols values per point, after the header: 10 points of 2 x 3
      // take 10 + 60 doubles. Rows or cols of zero or less count as 1. The sum is kept in double
      // because a product of three such counts could overflow an integer; it becomes a size only
      // once it is known to fit the step.
      const double total = kTimeSeriesHeaderSize + points + points * std::max(rows, 1.0) * std::max(cols, 1.0);
      if (total > static_cast<double>(values.size() - cursor)) {
        throw HostError(where + ": input #" + std::to_string(i) + "'s time-series header announces " +
                        std::to_string(static_cast<long long>(points)) + (points == 1 ? " point (" : " points (") +
                        std::to_string(static_cast<long long>(total)) + " doubles), but only " +
                        std::to_string(values.size() - cursor) + " doubles are left in the step");
      }
      size = static_cast<std::size_t>(total);
    }
    if (cursor + size > values.size()) {
      // With a time series among the inputs the total length varies from step to step, so the
      // message names the input at which the step ran out. Otherwise it gives the fixed total.
      throw HostError(where + ": the step holds " + std::to_string(values.size()) + " doubles, but " +
                      (plan.has_timeseries_input() ? "input #" + std::to_string(i) + " ends after double " +
                                                       std::to_string(cursor + size)
                                                 : "the configuration's inputs take " + std::to_string(plan.input_doubles)));
    }
    cursor += size;
  }
  // Doubles left over are refused as well: a step that is too long is as much a mismatch as one
  // that is too short.
  if (cursor != values.size()) {
    throw HostError(where + ": the step holds " + std::to_string(values.size()) + " doubles, but the configuration's inputs take " +
                    std::to_string(cursor));
  }
}

std::string InputsDescription(const LibrarySettings& settings) {
  std::string text;
  const ArgumentPlan& plan = *settings.plan;
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    if (i) text += ", ";
    text += EntryLabel(settings, true, i) + " (" + std::to_string(plan.inputs[i].count) + ")";
  }
  return text.empty() ? "none" : text;
}

// The column each input double expects: its entry's "name" (name[i] for an array's
// elements), or empty for an entry without one, which any header text may label.
struct ExpectedColumn {
  std::string name;
  bool element = false;  // an array's element: a column name of the author's choosing is fine too
};

// MatchHeader indexes this list by column, so it needs one entry per input double, in the order of
// "inputs".
std::vector<ExpectedColumn> ExpectedColumns(const LibrarySettings& settings) {
  std::vector<ExpectedColumn> expected;
  const ArgumentPlan& plan = *settings.plan;
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    const InputSpec& input = plan.inputs[i];
    // `input_names` may be shorter than the inputs; an input beyond its end counts as unnamed.
    const std::string& name = i < settings.input_names.size() ? settings.input_names[i] : std::string();
    // An array of one element without a shape goes by its plain name, like a scalar; one with a
    // shape gets element names.
    const bool single = input.kind == InputKind::Scalar || (input.shape.empty() && input.count == 1);
    if (name.empty()) {
      // Unnamed inputs still take up their places, so the columns after them keep their positions.
      expected.insert(expected.end(), static_cast<std::size_t>(input.count), ExpectedColumn{});
    } else if (single) {
      expected.push_back({name, false});
    } else {
      for (std::string& element : ElementNames(name, input.shape, input.count)) expected.push_back({std::move(element), true});
    }
  }
  return expected;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "\"" : ", \"") + name + "\"";
  return text;
}

// Checks the CSV header against the inputs' "name"s, column by column in the order of
// "inputs", and returns where the inputs' columns start: 1 when one more first column labels
// the rows, else 0. A column short, extra or misplaced is an error naming the columns, so
// that no value reaches the wrong input. Throws HostError.
std::size_t MatchHeader(const InputFile& file, const LibrarySettings& settings) {
  const auto needed = static_cast<std::size_t>(settings.plan->input_doubles);
  const std::vector<ExpectedColumn> expected = ExpectedColumns(settings);
  const std::vector<std::string>& header = file.header;
  const bool named = std::any_of(expected.begin(), expected.end(), [](const ExpectedColumn& e) { return !e.name.empty(); });
  if (!named) {
    // Nothing to match: the columns are taken in order, as many as the inputs take.
    if (header.size() != needed && header.size() != needed + 1) {
      throw HostError(file.name + ": " + std::to_string(header.size()) + " columns, but the configuration's inputs take " +
                      std::to_string(needed) + " per step: " + InputsDescription(settings) +
                      " (one more first column may label the rows)");
    }
    // The width was checked just above, so this is 0, or 1 when a label column leads.
    return header.size() - needed;
  }
  // A name any expected column carries: a column of that name belongs at that place only.
  auto expected_anywhere = [&](const std::string& cell) {
    return std::any_of(expected.begin(), expected.end(), [&](const ExpectedColumn& e) { return e.name == cell; });
  };
  // An array element accepts a header text of its own, but not a name that belongs to another
  // column. With inputs "inflow" (an array) and "demand" (a scalar), a header "demand" over an
  // element of "inflow" is refused, since the values would land in the wrong input.
  auto fits = [&](const ExpectedColumn& e, const std::string& cell) {
    if (e.name.empty() || cell == e.name) return true;
    return e.element && !expected_anywhere(cell);
  };
  std::vector<std::string> misplaced;
  std::size_t first = header.size() >= needed + 1 ? 1 : 0;
  if (header.size() == needed || header.size() == needed + 1) {
    for (std::size_t c = 0; c < needed; ++c) {
      if (fits(expected[c], header[first + c])) continue;
      misplaced.push_back("column " + std::to_string(first + c + 1) + " is \"" + header[first + c] + "\" where \"" +
                          expected[c].name + "\" belongs");
    }
    // With two inputs, the header inflow, inflow, demand fits from its second column on, yet its
    // first column is no label. The message goes to the front because only the first three are
    // shown.
    if (first == 1 && expected_anywhere(header[0])) {
      misplaced.insert(misplaced.begin(), "the first column \"" + header[0] + "\" is an input, not a label");
    }
    // Past this point the header is refused; the rest only works out the most helpful message.
    if (misplaced.empty()) return first;
  }
  std::vector<std::string> missing, extra;
  for (const ExpectedColumn& e : expected) {
    // Array elements are left out, because their columns may rightly carry other names.
    if (!e.name.empty() && !e.element && std::find(header.begin(), header.end(), e.name) == header.end()) {
      missing.push_back(e.name);
    }
  }
  // Which columns are extra can be told only where every column has its name.
  if (std::none_of(expected.begin(), expected.end(), [](const ExpectedColumn& e) { return e.element || e.name.empty(); })) {
    // Starts at the second column, as the first may be a label with any text.
    for (std::size_t c = 1; c < header.size(); ++c) {
      if (!expected_anywhere(header[c])) extra.push_back(header[c]);
    }
  }
  std::string problem;
  if (!missing.empty()) problem += "no column " + Listed(missing);
  if (!extra.empty()) problem += std::string(problem.empty() ? "" : "; ") + "not an input: " + Listed(extra);
  // One column inserted or dropped shifts all those after it, so three examples are enough.
  for (std::size_t m = 0; m < misplaced.size() && m < 3; ++m) problem += std::string(problem.empty() ? "" : "; ") + misplaced[m];
  // Reached when no name is missing or foreign but the width is wrong, as with inflow, demand,
  // demand, demand for two inputs.
  if (problem.empty()) problem = std::to_string(header.size()) + " columns";
  std::vector<std::string> names;
  for (const ExpectedColumn& e : expected) names.push_back(e.name.empty() ? "(any)" : e.name);
  throw HostError(file.name + ": the header does not match the inputs' \"name\"s: " + problem +
                  ". The inputs take " + std::to_string(needed) + " columns, in this order: " + Listed(names) +
                  " (one more first column may label the rows)");
}

}  // namespace

// Walks the text one character at a time, with `in_quotes` and `cell_quoted` telling how the next
// one is read. The line a, "b ""c""" ,d gives the cells a, b "c" and d.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text, const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool in_quotes = false;
  bool cell_quoted = false;  // the current cell was a quoted one
  bool row_quoted = false;   // some cell of the current row was
  std::size_t line = 1;
  auto end_cell = [&] {
    // Spaces inside quotes are kept; those around an unquoted cell are not.
    row.push_back(cell_quoted ? cell : Trim(cell));
    cell.clear();
    cell_quoted = false;
  };
  auto end_row = [&] {
    end_cell();
    // A line holding just "" is a row with one empty cell, not a blank line.
    const bool blank = row.size() == 1 && row[0].empty() && !row_quoted;
    const bool comment = !row_quoted && !row[0].empty() && row[0][0] == '#';
    if (!blank && !comment) rows.push_back(std::move(row));
    // The row may have been moved from, so it is cleared to a known empty state before reuse.
    row.clear();
    row_quoted = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      // A doubled quote must be tested before a single one, or its first half would close the
      // cell.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell.push_back('"');
        ++i;
      } else if (c == '"') {
        in_quotes = false;
      } else {
        // A line break inside quotes belongs to the cell, but still counts for the line numbers in
        // messages.
        if (c == '\n') ++line;
        cell.push_back(c);
      }
    } else if (c == '"' && !cell_quoted && Trim(cell).empty()) {
      // A quote opens a quoted cell only when nothing but spaces came before it, and those are
      // dropped here. Later in a cell it is an ordinary character, as in 5".
      cell.clear();
      in_quotes = cell_quoted = row_quoted = true;
    } else if (c == ',') {
      end_cell();
    } else if (c == '\n' || c == '\r') {
      // Takes CRLF as one line end, so that `line` does not count it twice.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
      ++line;
    } else if (cell_quoted) {
      if (!std::isspace(static_cast<unsigned char>(c))) {
        throw HostError(name + " line " + std::to_string(line) + ": text after a closing quote");
      }
    } else {
      cell.push_back(c);
    }
  }
  if (in_quotes) throw HostError(name + ": a quoted cell is not closed");
  // Ends a last line that has no line break. After a final line break this sees a blank row, which
  // is dropped, so empty text gives no rows.
  end_row();
  return rows;
}

double CsvNumber(const std::string& cell, const std::string& where) {
  const std::string text = Trim(cell);
  const std::string lower = Lower(text);
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (lower == "inf" || lower == "+inf" || lower == "infinity") return std::numeric_limits<double>::infinity();
  if (lower == "-inf" || lower == "-infinity") return -std::numeric_limits<double>::infinity();
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // std::from_chars takes a leading minus but not a plus.
  if (begin != end && *begin == '+') ++begin;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // `ptr` must reach the end, so "1.5 m" is refused rather than read as 1.5. A number out of
  // range, such as 1e999, is refused through `ec`. The decimal sign is a point whatever the
  // locale.
  if (text.empty() || ec != std::errc() || ptr != end) {
    throw HostError(where + ": " + (text.empty() ? std::string("an empty cell") : "\"" + text + "\"") +
                    " is not a number");
  }
  return value;
}

InputFile ReadInputFile(const std::string& path) {
  InputFile file;
  file.name = path == "-" ? "standard input" : path;
  const std::string text = ReadWhole(path);
  const std::string lower = Lower(path);
  if (EndsWith(lower, ".csv")) {
    file.csv = true;
  } else if (EndsWith(lower, ".json")) {
    file.csv = false;
  } else if (path == "-") {
    const auto first = std::find_if(text.begin(), text.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
    // Empty standard input counts as CSV and is then reported as having no header row.
    file.csv = first == text.end() || (*first != '[' && *first != '{');
  } else {
    throw HostError(path + ": the inputs file must end in .csv or .json");
  }
  if (!file.csv) {
    ReadJsonSteps(text, file);
    return file;
  }
  auto rows = ParseCsv(text, file.name);
  if (rows.empty()) throw HostError(file.name + ": no header row");
  file.header = std::move(rows.front());
  for (std::size_t r = 1; r < rows.size(); ++r) {
    // Equal widths let PrepareInputs index a row by the header's columns. The row number counts
    // data rows only, so it differs from the line number in ParseCsv's messages.
    if (rows[r].size() != file.header.size()) {
      throw HostError(file.name + " row " + std::to_string(r) + ": " + std::to_string(rows[r].size()) +
                      " cells, but the header has " + std::to_string(file.header.size()));
    }
    file.rows.push_back(std::move(rows[r]));
  }
  return file;
}

// `steps` must not exceed file.StepCount(), as steps are indexed without a further check.
PreparedInputs PrepareInputs(const InputFile& file, const LibrarySettings& settings, std::size_t steps) {
  const ArgumentPlan& plan = *settings.plan;
  PreparedInputs prepared;
  if (!file.csv) {
    bool any_label = std::any_of(file.labels.begin(), file.labels.end(), [](const auto& l) { return l.has_value(); });
    if (any_label) prepared.label_header = "label";
    for (std::size_t s = 0; s < steps; ++s) {
      const std::string where = file.name + " step " + std::to_string(s + 1);
      StepInput step;
      step.values = FlattenInputItems(file.items[s], where);
      CheckLayout(step.values, plan, where);
      // A string label is taken as it is, since dump() would put quotes around it; a number such
      // as 3 becomes "3".
      if (file.labels[s]) step.label = file.labels[s]->is_string() ? file.labels[s]->get<std::string>() : file.labels[s]->dump();
      prepared.steps.push_back(std::move(step));
    }
    return prepared;
  }
  // CSV rows have a fixed width, while the length of a time series is set by its header in each
  // step.
  for (std::size_t i = 0; i < plan.inputs.size(); ++i) {
    if (plan.inputs[i].kind == InputKind::TimeSeries) {
      throw HostError(file.name + ": input #" + std::to_string(i) + " (" + EntryLabel(settings, true, i) +
                      ") is a time series, which a CSV row cannot hold; give the inputs as a .json file");
    }
  }
  const auto needed = static_cast<std::size_t>(plan.input_doubles);
  const std::size_t first = MatchHeader(file, settings);  // 1 when the first column is a label
  if (first == 1) prepared.label_header = file.header[0];
  for (std::size_t s = 0; s < steps; ++s) {
    const auto& row = file.rows[s];
    StepInput step;
    if (first == 1) step.label = row[0];
    // For the header day, inflow, demand and two inputs, `first` is 1: the row 3, 1.5, 2 gives the
    // label "3" and the values 1.5 and 2.
    for (std::size_t c = first; c < first + needed; ++c) {
      step.values.push_back(CsvNumber(row[c], file.name + " row " + std::to_string(s + 1) + " column " +
                                                  std::to_string(c + 1) + " (" + file.header[c] + ")"));
    }
    prepared.steps.push_back(std::move(step));
  }
  return prepared;
}
