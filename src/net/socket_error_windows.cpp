#include <winsock2.h>

#include <windows.h>

#include "net/socket_error.h"
#include "os/error_text_windows.h"

namespace kestrune::net {

// A connect through the completion port (ConnectEx) ends with a Windows
// code, not a Winsock one, where the system says why; both read the same.
base::ErrorKind socketErrorKind(int code) {
    switch (code) {
    case WSAECONNREFUSED:
    case ERROR_CONNECTION_REFUSED:
        return base::ErrorKind::Refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN:
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
    case ERROR_PROTOCOL_UNREACHABLE:
    case ERROR_PORT_UNREACHABLE:
        return base::ErrorKind::Unreachable;
    case WSAETIMEDOUT:
    case ERROR_SEM_TIMEOUT:
        return base::ErrorKind::Timeout;
    case WSAECANCELLED:
        return base::ErrorKind::Cancelled;
    default:
        return base::ErrorKind::System;
    }
}

namespace {

// The same wording as on other systems for the causes a check commonly
// meets, so results read alike whatever the agent runs on; empty for the
// rest.
const char* commonCause(int code) {
    switch (code) {
    case WSAECONNREFUSED:
    case ERROR_CONNECTION_REFUSED:
        return "connection refused";
    case WSAENETUNREACH:
    case ERROR_NETWORK_UNREACHABLE:
        return "network is unreachable";
    case WSAEHOSTUNREACH:
    case ERROR_HOST_UNREACHABLE:
        return "no route to host";
    case WSAETIMEDOUT:
    case ERROR_SEM_TIMEOUT:
        return "connection timed out";
    case WSAECONNRESET:
        return "connection reset by peer";
    case WSAEADDRNOTAVAIL:
        return "cannot assign requested address";
    case WSAEACCES:
        return "permission denied";
    case WSAEAFNOSUPPORT:
        return "address family not supported by protocol";
    case WSAEINVAL:
        return "invalid argument";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
        return "no such host";
    default:
        return nullptr;
    }
}

} // namespace

std::string socketErrorText(int code, SocketWording wording) {
    if (wording == SocketWording::System) {
        return os::windowsErrorText(static_cast<DWORD>(code));
    }
    if (wording == SocketWording::SystemCause) {
        return os::windowsErrorCause(static_cast<DWORD>(code));
    }
    if (const char* cause = commonCause(code)) {
        return cause;
    }
    // A cause ends the error, so the system's closing full stop goes.
    std::string text = os::windowsErrorText(static_cast<DWORD>(code));
    if (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

} // namespace kestrune::net
