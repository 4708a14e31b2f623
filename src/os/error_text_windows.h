#pragma once

// The system's text for a Windows error code, as UTF-8. Windows only.

#include <string>

#include <windows.h>

namespace kestrune::os {

// FormatMessageW's text without its trailing line break; "error N" when the
// system has no text for the code.
std::string windowsErrorText(DWORD code);

// The same without the closing full stop, for a text that goes on after it
// ("run tool.exe: The system cannot find the file specified").
std::string windowsErrorCause(DWORD code);

} // namespace kestrune::os
