// GoldSim's output array after a Calculate, read back output by output in the layouts the
// library writes: values, time-series blocks and lookup-table blocks, packed back to back.
#pragma once

#include <string>
#include <vector>

#include "JsonDouble.h"
#include "LibrarySettings.h"

struct DecodedOutputs {
  // One value per output: a number, a nested list shaped by "dimensions", a time-series
  // dictionary or a lookup-table dictionary (data shaped as the script returned it); null
  // from the first output that cannot be read on.
  std::vector<Json> outputs;
  std::string problem;  // why an output could not be read; empty when all were
};

DecodedOutputs DecodeOutputs(const std::vector<double>& array, const LibrarySettings& settings);

// True when every output is a scalar or array value, so that one CSV row holds a step.
bool OnlyValueOutputs(const ArgumentPlan& plan);

// CSV column names of the value outputs (time series and lookup tables have none): the output's "name" (else output_<index>), with
// [i] or [i][j] for the elements of an array.
std::vector<std::string> ValueColumnNames(const LibrarySettings& settings);
