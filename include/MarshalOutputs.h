// The script function's result tuple to GoldSim's output array.
#pragma once

#include <string>
#include <vector>

#include "ArgumentSpec.h"

typedef struct _object PyObject;

namespace PythonManager {

// Writes the script's result tuple into GoldSim's output array. Takes over `result`.
bool MarshalOutputs(PyObject* result, const std::vector<OutputSpec>& outputs, double* output_array,
                    std::string& error_message);

}  // namespace PythonManager
