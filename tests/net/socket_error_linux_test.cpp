#include "net/socket_error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::net {
namespace {

// One code, two wordings: TCP causes in lower case, UDP errors as the
// system writes them; the kind is the same for both.
TEST(SocketError, KindAndBothWordingsOfACode) {
    struct Case {
        int code;
        const char* cause;
        const char* system;
        base::ErrorKind kind;
    } cases[] = {
        {ECONNREFUSED, "connection refused", "Connection refused", base::ErrorKind::Refused},
        {ETIMEDOUT, "connection timed out", "Connection timed out", base::ErrorKind::Timeout},
        {ENETUNREACH, "network is unreachable", "Network is unreachable", base::ErrorKind::Unreachable},
        {EHOSTUNREACH, "no route to host", "No route to host", base::ErrorKind::Unreachable},
        {EACCES, "permission denied", "Permission denied", base::ErrorKind::System},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(socketErrorText(c.code), c.cause) << c.code;
        EXPECT_EQ(socketErrorText(c.code, SocketWording::System), c.system) << c.code;
        const auto error = socketError("read udp 127.0.0.1:161", c.code, SocketWording::System);
        EXPECT_EQ(error.message, std::string("read udp 127.0.0.1:161: ") + c.system);
        EXPECT_EQ(error.kind, c.kind) << c.code;
    }
}

} // namespace
} // namespace kestrune::net
