#include "web/winhttp_error_windows.h"

#include <winhttp.h>
#include <winsock2.h>

#include <string_view>

#include "base/utf.h"

namespace kestrune::web {
namespace {

// The system's own text for a code, trimmed, or empty.
std::string systemText(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string described;
    if (length > 0 && text != nullptr) {
        described = base::fromWide(std::wstring_view(text, length));
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    while (!described.empty() && (described.back() == '\n' || described.back() == '\r' || described.back() == ' ' ||
                                  described.back() == '.')) {
        described.pop_back();
    }
    return described;
}

// The reason of a secure-failure notice, most telling flag first; empty
// when the flags name none.
std::string_view secureFailureReason(DWORD flags) {
    struct Reason {
        DWORD flag;
        std::string_view words;
    };
    static constexpr Reason kReasons[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate has expired or is not yet valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate is not valid for the host name"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "certificate signed by unknown authority"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "certificate not valid for server authentication"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid certificate"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "certificate revocation check failed"},
        {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "handshake failed (secure channel error)"},
    };
    for (const auto& reason : kReasons) {
        if ((flags & reason.flag) != 0) {
            return reason.words;
        }
    }
    return {};
}

} // namespace

bool isTlsFailure(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        return true;
    default:
        return false;
    }
}

std::string describeTlsFailure(DWORD code, DWORD flags) {
    if (const auto reason = secureFailureReason(flags); !reason.empty()) {
        return "tls: " + std::string(reason);
    }
    switch (code) {
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        return "tls: " + std::string(secureFailureReason(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED));
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return "tls: " + std::string(secureFailureReason(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID));
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return "tls: " + std::string(secureFailureReason(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID));
    case ERROR_WINHTTP_SECURE_INVALID_CA:
        return "tls: " + std::string(secureFailureReason(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA));
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        return "tls: " + std::string(secureFailureReason(WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE));
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
        return "tls: " + std::string(secureFailureReason(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT));
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        return "tls: " + std::string(secureFailureReason(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED));
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        // No protocol version or cipher both sides speak, or the server
        // broke off the handshake.
        return "tls: " + std::string(secureFailureReason(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR));
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
        return "tls: the server asks for a client certificate";
    default:
        return "tls: handshake failed";
    }
}

std::string describeWinHttpError(DWORD code) {
    if (isTlsFailure(code)) {
        return describeTlsFailure(code, 0);
    }
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
        return "i/o timeout";
    case ERROR_WINHTTP_CANNOT_CONNECT:
        // WinHTTP gives this one code for a refused port, an unreachable
        // host and a host that never answered alike: saying "refused" would
        // send an administrator to the wrong place.
        return "cannot connect (refused, unreachable or no answer)";
    case WSAECONNREFUSED:
        return "connection refused";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "no such host";
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
        return "connection reset";
    case WSAECONNABORTED:
        return "connection aborted";
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
        return "no route to host";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "invalid response from the server";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
    case ERROR_INVALID_HANDLE:
        return "use of closed network connection";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return "out of memory";
    default:
        break;
    }
    std::string message = "winhttp error " + std::to_string(code);
    if (const std::string text = systemText(code); !text.empty()) {
        message += ": " + text;
    }
    return message;
}

} // namespace kestrune::web
