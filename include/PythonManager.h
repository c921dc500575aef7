// The embedded interpreter, the user's script and the calculation cycle.
#pragma once

#include <string>

// Python's object type, declared as Python.h does, so callers need not include Python.
typedef struct _object PyObject;

#include <vector>

#include "ArgumentPlan.h"

namespace PythonManager {

// Starts (or reuses) the interpreter and loads the script function. False with error_message set.
bool Initialize(std::string& error_message);

// Imports the configured script module and finds its function.
bool LoadScriptFunction(std::string& error_message);

// Releases the script objects and the pending error message. The interpreter keeps running.
// False only when called from a thread that may not touch the interpreter (error_message set).
bool Finalize(std::string& error_message);

// One GoldSim Calculate call. error_message stays empty on success.
void ExecuteCalculationCycle(double* inputs, double* outputs, std::string& error_message);

// The argument tuple for the script function (new reference), or null on failure.
PyObject* MarshalInputs(const std::vector<InputSpec>& inputs, double* input_array);

// Writes the script's result tuple into GoldSim's output array. Takes over `result`.
bool MarshalOutputs(PyObject* result, const std::vector<OutputSpec>& outputs, double* output_array,
                    std::string& error_message);

}  // namespace PythonManager
