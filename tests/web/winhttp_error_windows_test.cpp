// WinHTTP's codes as the words the logs carry.

#include "web/winhttp_error_windows.h"

#include <winhttp.h>
#include <winsock2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrune::web {
namespace {

TEST(WinHttpError, KnownCodesReadAsWords) {
    const struct {
        DWORD code;
        const char* words;
    } cases[] = {
        {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, "invalid response from the server"},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, "tls: handshake failed (secure channel error)"},
        {ERROR_WINHTTP_SECURE_FAILURE, "tls: handshake failed"},
        {ERROR_WINHTTP_SECURE_INVALID_CA, "tls: certificate signed by unknown authority"},
        {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, "tls: certificate has expired or is not yet valid"},
        {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, "tls: certificate is not valid for the host name"},
        {ERROR_WINHTTP_SECURE_CERT_REVOKED, "tls: certificate revoked"},
        {ERROR_WINHTTP_TIMEOUT, "i/o timeout"},
        {WSAETIMEDOUT, "i/o timeout"},
        {ERROR_WINHTTP_CANNOT_CONNECT, "cannot connect (refused, unreachable or no answer)"},
        {WSAECONNREFUSED, "connection refused"},
        {ERROR_WINHTTP_CONNECTION_ERROR, "connection reset"},
        {WSAECONNRESET, "connection reset"},
        {ERROR_WINHTTP_NAME_NOT_RESOLVED, "no such host"},
        {ERROR_WINHTTP_OPERATION_CANCELLED, "use of closed network connection"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeWinHttpError(c.code), c.words) << c.code;
    }
    // A code without words of its own keeps its number.
    EXPECT_THAT(describeWinHttpError(ERROR_WINHTTP_HEADER_NOT_FOUND), ::testing::StartsWith("winhttp error 12150"));
}

// The notice's reason wins over the code's, the most telling flag first.
TEST(WinHttpError, ATlsFailureTakesTheNoticesReason) {
    const struct {
        DWORD code;
        DWORD flags;
        const char* words;
    } cases[] = {
        {ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA,
         "tls: certificate signed by unknown authority"},
        {ERROR_WINHTTP_SECURE_FAILURE,
         WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA | WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID,
         "tls: certificate has expired or is not yet valid"},
        {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID,
         "tls: certificate is not valid for the host name"},
        {ERROR_WINHTTP_SECURE_FAILURE, 0, "tls: handshake failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describeTlsFailure(c.code, c.flags), c.words) << c.code << " " << c.flags;
    }
    EXPECT_TRUE(isTlsFailure(ERROR_WINHTTP_SECURE_CHANNEL_ERROR));
    EXPECT_FALSE(isTlsFailure(ERROR_WINHTTP_TIMEOUT));
}

} // namespace
} // namespace kestrune::web
