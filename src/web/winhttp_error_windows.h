#pragma once

// WinHTTP's error codes (and the Winsock codes its WebSocket calls pass
// through) as words a log reader acts on: "tls: certificate signed by
// unknown authority", not "winhttp error 12175".

#include <windows.h>

#include <string>

namespace kestrune::web {

// The words for a failure of the connection's transport. Codes with no
// words of their own keep their number, with the system's text if it has
// one.
std::string describeWinHttpError(DWORD code);

// True for the codes of a failed TLS handshake or certificate check.
bool isTlsFailure(DWORD code);

// The words for a failed TLS handshake: the reason WinHTTP gave in its
// secure-failure notice (`flags`, WINHTTP_CALLBACK_STATUS_FLAG_*) where it
// gave one, else what `code` says. Begins with "tls: ".
std::string describeTlsFailure(DWORD code, DWORD flags);

} // namespace kestrune::web
