// What tarn-host run tells about the outputs after a run: the summary of every output over
// the steps, and a drawing of them (--plot) made by the configured Python with matplotlib.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "JsonDouble.h"
#include "LibrarySettings.h"

// Prints one line per value column (min, mean, max over the finite values, last over the steps),
// per time-series output (points per step, the last step's time span and value range) and per
// lookup-table output (the last step's size and value range); and for every column or output
// that held NaN or inf, in how many steps and the first of them. `steps` holds each step's decoded outputs.
void PrintOutputSummary(FILE* out, const LibrarySettings& settings, const std::vector<Json>& steps);

// Empty when the configured Python can draw; otherwise why not and how to install matplotlib.
std::string PlotUnavailable(const LibrarySettings& settings);

// The x axis of the value outputs' curves: the inputs file's label column when it has one
// (`header` names it; empty: the step numbers).
struct StepAxis {
  std::string header;
  std::vector<std::string> labels;  // per step
};

// Draws the outputs over the steps into a PNG file: each value output's elements against the
// step (or its label), each time series as the last step returned it. Lookup tables are not
// drawn: `left_out` names them (empty when none). Empty on success, else the reason.
std::string DrawPlot(const LibrarySettings& settings, const std::vector<Json>& steps, const StepAxis& axis,
                     const std::string& path, std::string& left_out);
