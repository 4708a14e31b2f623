#include "os/error_text_windows.h"

#include <winsock2.h>

#include <string>

#include <gtest/gtest.h>

#include "net/dial_os.h"
#include "net/udp_addresses.h"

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
        {"TCP socket text", netos::socketErrorText(static_cast<int>(kUndescribed)), expected},
        {"UDP socket text", udpos::socketErrorText(static_cast<int>(kUndescribed)), expected},
        {"TCP refused", netos::socketErrorText(WSAECONNREFUSED), "connection refused"},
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
    const std::string tcp = netos::socketErrorText(ERROR_ACCESS_DENIED);
    ASSERT_FALSE(tcp.empty());
    EXPECT_NE(tcp.back(), '.') << "a cause ends the error: " << tcp;
}

} // namespace
} // namespace kestrune::net
