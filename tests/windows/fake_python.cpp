// A DLL named as Python's that exports one of its names only: Tarn.dll must name the first one
// it lacks instead of crashing.
extern "C" __declspec(dllexport) int Py_IsInitialized() { return 0; }
