// The one function GoldSim calls.
#pragma once

#include "Platform.h"

extern "C" TARN_EXPORT void TARN_CALL Tarn(int method_id, int* status, double* inputs, double* outputs);

// Logs the message at ERROR and sets the status word to 1.
void ReportFatalError(const std::string& message, int* status);
