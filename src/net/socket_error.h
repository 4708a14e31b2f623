#pragma once

// Socket error codes (errno on Linux; Winsock and Windows codes on Windows)
// as the agent reports them: one mapping from a code to its kind and its
// text, one implementation per target (socket_error_linux.cpp,
// socket_error_windows.cpp).

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::net {

// How a socket error is worded. Results already carry each form, so each
// stays where it is used:
enum class SocketWording {
    // TCP dials: the causes checks commonly meet worded alike on every
    // system, in lower case and without a closing full stop ("connection
    // refused"); the system's text for the rest.
    Cause,
    // UDP exchanges: the system's own sentence ("Connection refused" on
    // Linux, the Windows message with its full stop).
    System,
    // Raw ICMP sockets: the system's sentence without its closing full stop.
    SystemCause,
};

// What kind of failure a code reports: refused, unreachable, timed out,
// else a failed system call. The kind does not depend on the wording.
base::ErrorKind socketErrorKind(int code);

std::string socketErrorText(int code, SocketWording wording = SocketWording::Cause);

// "context: text", of the code's kind.
inline base::Error socketError(std::string_view context, int code, SocketWording wording = SocketWording::Cause) {
    return base::Error{std::string(context) + ": " + socketErrorText(code, wording), socketErrorKind(code)};
}

} // namespace kestrune::net
