// GoldSim time series in both directions.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "ArgumentSpec.h"
#include "PyRef.h"

namespace TimeSeriesManager {

// Reads one time-series block at cursor and returns its dictionary, with the cursor moved past
// the block; its "timestamps" and "data" arrays are kept alongside the function's `arguments`
// (two nulls when None is returned), to tell after the call whether the script kept one. Returns None (cursor
// unmoved) when NumPy's C interface is unavailable, and empty with a Python error pending when
// the block cannot be represented.
PyRef MarshalToPython(double*& cursor, PyRefArray& arguments);

// True when something besides the function's arguments still holds a dictionary made by
// MarshalToPython, or one of the two arrays it kept (null when it made none).
bool IsStillReferenced(PyObject* dictionary, PyObject* timestamps, PyObject* data);

// Writes the dictionary as one block, within the doubles the output reserves, at cursor, moving the
// cursor past it. False with error_message set on failure.
bool MarshalToGoldSim(PyObject* dictionary, const OutputSpec& argument, double*& cursor,
                      std::string& error_message);

}  // namespace TimeSeriesManager
