// One GoldSim Calculate call: the inputs to the script function, its results to the outputs.
#pragma once

#include <string>

namespace PythonManager {

// Runs one calculation cycle. error_message stays empty on success. `traced`: INFO lines are
// written (the caller has tested the level once for the call; it does not change during one).
void ExecuteCalculationCycle(double* inputs, double* outputs, std::string& error_message, bool traced);

}  // namespace PythonManager
