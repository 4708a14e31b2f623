#include "os/error_text_windows.h"

#include <winsock2.h>

#include <string>

#include <gtest/gtest.h>

#include "net/socket_error.h"

namespace kestrune::net {
namespace {

// Codes no system message describes read the same wherever the agent met
// them: a service call, a TCP dial or a UDP exchange.
TEST(WindowsErrorText, OneWordingForCodesTheSystemCannotDescribe) {
    struct Case {
        const char* source;
        std::string text;
        std::string expected;
    };
    constexpr DWORD kUndescribed = 0x2FFFFFFF;
    const std::string expected = "error " + std::to_string(kUndescribed);
    const Case cases[] = {
        {"windowsErrorText", os::windowsErrorText(kUndescribed), expected},
        {"TCP socket text", socketErrorText(static_cast<int>(kUndescribed)), expected},
        {"UDP socket text", socketErrorText(static_cast<int>(kUndescribed), SocketWording::System), expected},
        {"TCP refused", socketErrorText(WSAECONNREFUSED), "connection refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.text, c.expected) << c.source;
    }
}

TEST(WindowsErrorText, DescribedCodesAreTheSystemTextWithoutItsLineBreak) {
    for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}}) {
        const std::string text = os::windowsErrorText(code);
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_NE(text, "error " + std::to_string(code)) << code;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    }
    const std::string tcp = socketErrorText(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(tcp.empty());
    EXPECT_NE(tcp.back(), '.') << "a cause ends the error: " << tcp;
    EXPECT_EQ(socketErrorText(ERROR_ACCESS_DENIED, SocketWording::System), os::windowsErrorText(ERROR_ACCESS_DENIED))
        << "UDP errors keep the system's sentence";
}

// A connect ends with a Winsock code or, through the completion port, with
// a Windows one: both say refused, unreachable or timed out alike, in words
// and in kind, never "connection refused" for a peer that did not refuse.
TEST(WindowsErrorText, ConnectFailuresSayWhatTheSystemReported) {
    struct Case {
        int code;
        const char* cause;
        base::ErrorKind kind;
    } cases[] = {
        {WSAECONNREFUSED, "connection refused", base::ErrorKind::Refused},
        {ERROR_CONNECTION_REFUSED, "connection refused", base::ErrorKind::Refused},
        {WSAETIMEDOUT, "connection timed out", base::ErrorKind::Timeout},
        {ERROR_SEM_TIMEOUT, "connection timed out", base::ErrorKind::Timeout},
        {WSAENETUNREACH, "network is unreachable", base::ErrorKind::Unreachable},
        {ERROR_NETWORK_UNREACHABLE, "network is unreachable", base::ErrorKind::Unreachable},
        {WSAEHOSTUNREACH, "no route to host", base::ErrorKind::Unreachable},
        {ERROR_HOST_UNREACHABLE, "no route to host", base::ErrorKind::Unreachable},
        {WSAECONNRESET, "connection reset by peer", base::ErrorKind::System},
    };
    for (const auto& c : cases) {
        const auto error = socketError("connect", c.code);
        EXPECT_EQ(error.message, std::string("connect: ") + c.cause) << c.code;
        EXPECT_EQ(error.kind, c.kind) << c.code << ": " << errorKindName(error.kind);
    }
}

} // namespace
} // namespace kestrune::net
