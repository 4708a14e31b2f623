#pragma once

// The system's text for a Windows error code, as UTF-8. Windows only.

#include <string>

#include <windows.h>

namespace kestrune::platform {

// FormatMessageW's text without its trailing line break; "Errno N" when the
// system has no text for the code.
std::string windowsErrorText(DWORD code);

} // namespace kestrune::platform
