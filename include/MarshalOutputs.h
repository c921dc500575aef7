// The script function's result tuple to GoldSim's output array.
#pragma once

#include <string>
#include <vector>

#include "ArgumentSpec.h"
#include "PyRef.h"

namespace PythonManager {

// Writes the script's result tuple into GoldSim's output array. `result` is what the script
// function returned (never empty); it is released before the function returns.
bool MarshalOutputs(PyRef result, const std::vector<OutputSpec>& outputs, double* output_array,
                    std::string& error_message);

}  // namespace PythonManager
