// Lookup tables from Python to GoldSim.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "ArgumentSpec.h"
#include "DictKeys.h"
#include "PyRef.h"

namespace LookupTableManager {

// Writes the table dictionary as one lookup-table block at cursor, within the doubles the
// output reserves, moving the cursor past it. False with error_message set on failure.
bool MarshalToGoldSim(PyObject* dictionary, const OutputSpec& argument, double*& cursor,
                      std::string& error_message);

// The dictionary's value for key as a C-ordered float64 array, or empty: with the missing-key
// message set, or with a message naming the key when NumPy cannot convert it (the Python error
// is cleared).
PyRef GetRequiredArray(PyObject* dictionary, const DictKey& key, std::string& error_message);

}  // namespace LookupTableManager
