#pragma once

// GoldSim's method identifiers for an external function.
enum class MethodId : int {
  Initialize = 0,
  Calculate = 1,
  ReportVersion = 2,
  ReportArguments = 3,
  Cleanup = 99,
};
