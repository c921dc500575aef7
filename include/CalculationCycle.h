// One GoldSim Calculate call: the inputs to the script function, its results to the outputs.
#pragma once

#include <string>

namespace PythonManager {

// Runs one calculation cycle. error_message stays empty on success.
void ExecuteCalculationCycle(double* inputs, double* outputs, std::string& error_message);

}  // namespace PythonManager
