// GoldSim's input array to the script function's argument tuple.
#pragma once

#include <vector>

#include "ArgumentSpec.h"

typedef struct _object PyObject;

namespace PythonManager {

// The argument tuple for the script function (new reference), or null on failure.
PyObject* MarshalInputs(const std::vector<InputSpec>& inputs, double* input_array);

}  // namespace PythonManager
