// Loading Python's DLL from the configured installation. A Windows build links python3XY.dll as a
// delayed import (TARN_DELAYED_PYTHON), so that Tarn.dll loads with no Python on the search path
// and can say in its log what is missing. The DLL is loaded here, from the installation's own
// folder, and every import is bound before the first call into Python: binutils' delayed imports
// leave data imports unbound until then, and their lazy thunk does not keep floating-point
// arguments. Elsewhere Python is linked at load and there is nothing to do.
#include "Platform.h"

#if defined(TARN_DELAYED_PYTHON)

#include <windows.h>

#include <delayimp.h>

// The descriptor dlltool writes into the delayed import library (its -y name, with every
// character other than a letter or digit made '_'), and the helper that binds one import.
extern "C" const ImgDelayDescr TARN_DELAYED_PYTHON;
extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* slot);
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

HMODULE g_python = nullptr;  // the DLL this library loaded, handed to the helper
bool g_bound = false;        // every import bound: Python may be called
std::string g_missing;       // the first name the DLL lacks, during a binding

template <typename T>
T* FromRva(RVA rva) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(&__ImageBase) + rva);
}

// Stands in for a name the DLL lacks, so that the helper returns instead of raising; a failed
// binding never lets Python be called, so it is never reached.
void MissingImport() {}

// The helper asks before loading the DLL itself: it gets the one loaded from the installation,
// never one from the search path.
FARPROC WINAPI Notify(unsigned notification, PDelayLoadInfo) {
  if (notification == dliNotePreLoadLibrary && g_python) return reinterpret_cast<FARPROC>(g_python);
  return nullptr;
}

// A name the DLL lacks is recorded; the import gets the stand-in instead of an exception.
FARPROC WINAPI Failure(unsigned notification, PDelayLoadInfo info) {
  if (notification == dliFailGetProc) {
    if (g_missing.empty()) {
      g_missing = info->dlp.fImportByName ? info->dlp.szProcName : "ordinal " + std::to_string(info->dlp.dwOrdinal);
    }
    return reinterpret_cast<FARPROC>(&MissingImport);
  }
  if (notification == dliFailLoadLib && g_python) return reinterpret_cast<FARPROC>(g_python);
  return nullptr;
}

}  // namespace

PfnDliHook __pfnDliNotifyHook2 = &Notify;  // declared extern "C" by delayimp.h
PfnDliHook __pfnDliFailureHook2 = &Failure;

namespace Platform {

bool PythonLoaded() noexcept { return g_bound; }

std::string PythonLibraryName() { return FromRva<const char>(TARN_DELAYED_PYTHON.rvaDLLName); }

bool LoadPython(const std::string& folder, std::string& file, std::string& reason, std::string& missing) {
  if (g_bound) return true;
  file = folder;
  if (!file.empty() && file.back() != '\\' && file.back() != '/') file += '\\';
  file += PythonLibraryName();
  if (!g_python) {
    // Its own dependencies (the C runtime's vcruntime DLLs) are looked for beside it.
    g_python = LoadLibraryExW(Wide(file).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!g_python) {
      reason = SystemErrorText(GetLastError());
      return false;
    }
  }
  const ImgDelayDescr& descriptor = TARN_DELAYED_PYTHON;
  auto* slots = FromRva<IMAGE_THUNK_DATA>(descriptor.rvaIAT);
  const auto* names = FromRva<const IMAGE_THUNK_DATA>(descriptor.rvaINT);
  g_missing.clear();
  for (std::size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
    __delayLoadHelper2(&descriptor, reinterpret_cast<FARPROC*>(&slots[i].u1.Function));
  }
  if (!g_missing.empty()) {
    missing = g_missing;
    return false;
  }
  g_bound = true;
  return true;
}

}  // namespace Platform

#else

namespace Platform {

bool LoadPython(const std::string&, std::string&, std::string&, std::string&) { return true; }

std::string PythonLibraryName() { return {}; }

}  // namespace Platform

#endif
