// The floor Tarn is measured against: the least a bridge can do per call, written straight on
// CPython's and NumPy's C interfaces. It builds the same Python objects from the same input
// array, calls the same function and writes the same output array as Tarn, with no
// configuration, logging or checks. Two ways of calling: an argument tuple with
// PyObject_CallObject, and PyObject_Vectorcall over a C array of arguments (no tuple).
#pragma once

#include "Workloads.h"

namespace floor_calls {

// Needs a running interpreter on this thread and the module bench_workloads importable. Imports
// NumPy's C interface, finds the workload's function and interns the dictionary keys.
bool SetUp(const bench::Workload& workload);

void CallWithTuple(double* in, double* out);
void CallWithVector(double* in, double* out);

}  // namespace floor_calls
