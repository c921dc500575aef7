// A pybind11 peer: the same Calculate call written on pybind11 as a user would write it, over an
// interpreter that is already running.
#pragma once

#include "Workloads.h"

namespace pybind_peer {

// Finds the workload's function in the module bench_workloads. False when pybind11 fails.
bool SetUp(const bench::Workload& workload);

void Call(double* in, double* out);

}  // namespace pybind_peer
