// The inputs of a simulation run: one row of a CSV file or one list of a JSON file per
// step, read whole before the library is called (the embedded interpreter may take over
// standard input), then checked against the configuration's inputs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "JsonDouble.h"
#include "LibrarySettings.h"

struct InputFile {
  std::string name;  // for messages
  bool csv = false;
  // CSV: the header and the cells of every row, as text.
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  // JSON: every step's input items, and its label when it has one.
  std::vector<Json> items;
  std::vector<std::optional<Json>> labels;

  std::size_t StepCount() const { return csv ? rows.size() : items.size(); }
};

// Reads and parses the whole file ("-": standard input). CSV or JSON is told by the
// extension, or for standard input by the first character. Throws HostError.
InputFile ReadInputFile(const std::string& path);

struct StepInput {
  std::vector<double> values;  // the whole input array of the step
  std::string label;           // empty when the file gives none
};

struct PreparedInputs {
  std::string label_header;  // the CSV's label column, or "label" for JSON labels; empty if none
  std::vector<StepInput> steps;
};

// The input array of each of the first `steps` steps, checked against the configuration's
// inputs. A CSV may have one column more than the inputs take: its first column then labels
// the rows (a day, a date) and is not passed to the library. Throws HostError.
PreparedInputs PrepareInputs(const InputFile& file, const LibrarySettings& settings, std::size_t steps);

// Splits CSV text into rows of cells: commas, double-quoted cells, CRLF or LF line ends;
// blank lines and lines starting with '#' are skipped. Throws HostError.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text, const std::string& name);

// A CSV cell as a double: a number, or nan, inf, -inf in any case. Throws HostError.
double CsvNumber(const std::string& cell, const std::string& where);
