#include "net/socket_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace kestrune::net {

base::ErrorKind socketErrorKind(int code) {
    switch (code) {
    case ECONNREFUSED:
        return base::ErrorKind::Refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
        return base::ErrorKind::Unreachable;
    case ETIMEDOUT:
        return base::ErrorKind::Timeout;
    case ECANCELED:
        return base::ErrorKind::Cancelled;
    default:
        return base::ErrorKind::System;
    }
}

std::string socketErrorText(int code, SocketWording wording) {
    char buffer[128] = {};
    std::string text = strerror_r(code, buffer, sizeof buffer);
    // A cause is written in lower case, as network errors usually are; the
    // system's sentences have no closing full stop here.
    if (wording == SocketWording::Cause && !text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

} // namespace kestrune::net
