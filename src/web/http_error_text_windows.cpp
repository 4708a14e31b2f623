#include "web/http_error_text_windows.h"

#include <winhttp.h>

#include <string_view>

#include "base/utf.h"

namespace kestrune::web::http {

std::string secureFailureText(DWORD flags) {
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) != 0) {
        return "tls: certificate is not valid for the host name";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) != 0) {
        return "tls: certificate signed by unknown authority";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) != 0) {
        return "tls: certificate has expired or is not yet valid";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) != 0) {
        return "tls: certificate revoked";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) != 0) {
        return "tls: certificate not valid for server authentication";
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED) != 0) {
        return "tls: certificate revocation check failed";
    }
    return "tls: certificate verification failed";
}

std::string winhttpErrorText(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "lookup failed: the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "dial tcp: connection refused or unreachable";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "connection reset or closed by the server";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "malformed HTTP response";
    case ERROR_WINHTTP_TIMEOUT:
        return "i/o timeout";
    case ERROR_WINHTTP_SECURE_FAILURE:
        return "tls: handshake failed";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        return secureFailureText(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
    case ERROR_WINHTTP_SECURE_INVALID_CA:
        return secureFailureText(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        return secureFailureText(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
    default:
        break;
    }
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = "winhttp error " + std::to_string(code);
    if (length > 0 && text != nullptr) {
        std::string described = base::fromWide(std::wstring_view(text, length));
        while (!described.empty() && (described.back() == '\n' || described.back() == '\r' || described.back() == ' ' ||
                                      described.back() == '.')) {
            described.pop_back();
        }
        if (!described.empty()) {
            message += ": " + described;
        }
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    return message;
}

} // namespace kestrune::web::http
