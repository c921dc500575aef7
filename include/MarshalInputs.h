// GoldSim's input array to the script function's argument tuple.
#pragma once

#include <vector>

#include "ArgumentSpec.h"
#include "PyRef.h"

namespace PythonManager {

// The argument tuple for the script function, or empty on failure.
PyRef MarshalInputs(const std::vector<InputSpec>& inputs, double* input_array);

}  // namespace PythonManager
