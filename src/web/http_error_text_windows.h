#pragma once

// Texts of WinHTTP's failures for the HTTP client's errors: the certificate
// problems by name, the common codes in words, the rest as the system
// describes them.

#include <windows.h>

#include <string>

namespace kestrune::web::http {

// The text of a failed certificate check, from the flags of WinHTTP's
// secure-failure notice.
std::string secureFailureText(DWORD flags);

// The text of a WinHTTP error code.
std::string winhttpErrorText(DWORD code);

} // namespace kestrune::web::http
