/*
 * Detects Wine by the wine_get_version export, which its ntdll has and Windows' lacks.
 */
#include "testing/wine.h"

#include <windows.h>

namespace kestrune::testing {

bool underWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace kestrune::testing
