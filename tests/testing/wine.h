#pragma once

// Whether a Windows test runs under Wine rather than on real Windows. Tests
// use it to step around what Wine does not do, and only that: on real
// Windows the same test runs in full.

#ifdef _WIN32
#include <windows.h>

namespace kestrune::testing {

inline bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace kestrune::testing
#endif
