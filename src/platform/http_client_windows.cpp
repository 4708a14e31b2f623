// WinHTTP transport of the HTTP client. Requests run in WinHTTP's
// asynchronous mode so that the caller alone decides how long to wait: the
// exchange's deadline and its stop token end the wait at once, whatever the
// network does (a synchronous call on a silent server is not reliably woken
// by closing its handle, and Wine honours neither that nor the receive
// timeout).

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/http_transport.h"
#include "platform/proxy.h"
#include "base/utf.h"

namespace kestrune::platform::http {
namespace {

struct InternetDeleter {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetDeleter>;

// One session for the whole process: it holds WinHTTP's connection pool.
HINTERNET session() {
    // Never closed: requests may still run on detached threads at exit.
    static HINTERNET shared = [] {
        const std::wstring agent = base::toWide(kUserAgent);
        HINTERNET handle = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        if (handle != nullptr) {
            DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
            // Older systems lack HTTP/2; they speak HTTP/1.1 then.
            WinHttpSetOption(handle, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof(protocols));
        }
        return handle;
    }();
    return shared;
}

// What one request's WinHTTP callbacks report. The callbacks hold a
// reference (`self`) until the handle-closing notice, so a caller that gives
// up at the deadline or on a stop never leaves them a dangling pointer; the
// read buffer lives here for the same reason.
struct AsyncState {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false; // the pending operation completed or failed
    bool failed = false;
    DWORD error = 0;
    DWORD bytesRead = 0;
    DWORD secureFlags = 0;
    std::vector<char> buffer = std::vector<char>(16 * 1024);
    std::shared_ptr<AsyncState> self;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* state = reinterpret_cast<AsyncState*>(context);
    if (state == nullptr) {
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        std::shared_ptr<AsyncState> last;
        {
            std::lock_guard lock(state->mutex);
            last = std::move(state->self);
        }
        return; // `last` may free the state, after the lock is released
    }
    std::lock_guard lock(state->mutex);
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        if (info != nullptr && length >= sizeof(DWORD)) {
            state->secureFlags = *static_cast<DWORD*>(info);
        }
        return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        state->done = true;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        state->bytesRead = length;
        state->done = true;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        state->error =
            info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
        state->failed = true;
        state->done = true;
        break;
    default:
        return;
    }
    state->changed.notify_all();
}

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
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        GetModuleHandleW(L"winhttp.dll"), code, 0,
                                        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = "winhttp error " + std::to_string(code);
    if (length > 0 && text != nullptr) {
        std::string described = base::fromWide(std::wstring_view(text, length));
        while (!described.empty() && (described.back() == '\n' || described.back() == '\r' ||
                                      described.back() == ' ' || described.back() == '.')) {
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

DWORD millisecondsUntil(base::Clock::time_point deadline, base::Clock::duration cap) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
    left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(cap));
    return static_cast<DWORD>(std::max<long long>(1, left.count()));
}

// "http://host:port" as proxy.h chooses it, the way WinHTTP names a proxy.
std::wstring proxyServer(const std::string& proxyUrl) {
    std::string_view rest = proxyUrl;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        rest.remove_prefix(at + 1);
    }
    return base::toWide(rest);
}

class Request {
public:
    explicit Request(const Exchange& exchange) : exchange_(exchange), state_(std::make_shared<AsyncState>()) {}

    base::Result<Head> run() {
        const std::wstring host =
            base::toWide(exchange_.url.host.find(':') != std::string::npos ? "[" + exchange_.url.host + "]"
                                                                      : exchange_.url.host);
        Internet connection(
            WinHttpConnect(session(), host.c_str(), static_cast<INTERNET_PORT>(exchange_.url.port), 0));
        if (!connection) {
            return base::Error{winhttpErrorText(GetLastError())};
        }
        const std::wstring method = base::toWide(exchange_.method);
        const std::wstring target = base::toWide(exchange_.url.target);
        DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        if (exchange_.url.secure()) {
            flags |= WINHTTP_FLAG_SECURE;
        }
        Internet request(WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!request) {
            return base::Error{winhttpErrorText(GetLastError())};
        }
        if (!watch(request.get())) {
            return base::Error{winhttpErrorText(GetLastError())};
        }
        configure(request.get());
        // Closing `request` (on every way out) cancels whatever is still
        // pending; the callbacks keep the state until WinHTTP is done.
        return exchange(request.get());
    }

private:
    bool watch(HINTERNET request) {
        state_->self = state_;
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(state_.get());
        const DWORD notices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                              WINHTTP_CALLBACK_FLAG_HANDLES;
        if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) ||
            WinHttpSetStatusCallback(request, &onStatus, notices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            const DWORD error = GetLastError();
            state_->self.reset(); // no callback will ever drop it
            SetLastError(error);
            return false;
        }
        return true;
    }

    void configure(HINTERNET request) {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
        DWORD disabled = WINHTTP_DISABLE_COOKIES;
        WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));

        const auto proxy = proxyFor(ProxyEnvironment::fromProcess(), exchange_.url.secure(), exchange_.url.host,
                                    exchange_.url.port);
        if (proxy) {
            proxyName_ = proxyServer(*proxy);
            WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyName_.data(), nullptr};
            WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof(info));
        }

        if (exchange_.method != "HEAD") {
            if (exchange_.readBody) {
                // Only WinHTTP's own decoding may offer gzip when the body is
                // read; where it is missing the server sends plain text.
                DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP;
                WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &decompression, sizeof(decompression));
            } else {
                WinHttpAddRequestHeaders(request, L"Accept-Encoding: gzip", static_cast<DWORD>(-1L),
                                         WINHTTP_ADDREQ_FLAG_ADD);
            }
        }

        const int left = static_cast<int>(millisecondsUntil(exchange_.deadline, std::chrono::hours(24)));
        WinHttpSetTimeouts(request, left, static_cast<int>(millisecondsUntil(exchange_.deadline, kConnectLimit)),
                           left, left);
    }

    // Waits for the pending operation. The error is the cause: the
    // deadline's, the stop's or WinHTTP's.
    base::Status wait() {
        AsyncState& state = *state_;
        base::StopCallback wake(exchange_.stop, [&state] {
            std::lock_guard lock(state.mutex);
            state.changed.notify_all();
        });
        std::unique_lock lock(state.mutex);
        state.changed.wait_until(lock, exchange_.deadline,
                                 [&] { return state.done || exchange_.stop.stop_requested(); });
        if (!state.done) {
            return base::Error{exchange_.stop.stop_requested() ? kCanceled : kDeadlineExceeded};
        }
        state.done = false;
        if (state.failed) {
            return base::Error{failureText(state.error, state.secureFlags)};
        }
        return base::Status::success();
    }

    std::string failureText(DWORD code, DWORD secureFlags) const {
        if (code == ERROR_WINHTTP_TIMEOUT && base::Clock::now() + std::chrono::milliseconds(50) >= exchange_.deadline) {
            return kDeadlineExceeded;
        }
        if (secureFlags != 0) {
            return secureFailureText(secureFlags);
        }
        return winhttpErrorText(code);
    }

    base::Error callFailed() const {
        std::lock_guard lock(state_->mutex);
        return base::Error{failureText(GetLastError(), state_->secureFlags)};
    }

    base::Result<Head> exchange(HINTERNET request) {
        if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
            return callFailed();
        }
        if (auto sent = wait(); !sent) {
            return base::Error{sent.error()};
        }
        if (!WinHttpReceiveResponse(request, nullptr)) {
            return callFailed();
        }
        if (auto received = wait(); !received) {
            return base::Error{received.error()};
        }
        Head head;
        DWORD code = 0;
        DWORD size = sizeof(code);
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
            return callFailed();
        }
        head.statusCode = static_cast<int>(code);
        head.location = header(request, WINHTTP_QUERY_LOCATION);
        if (!wantsBody(exchange_, head.statusCode, head.location)) {
            return head; // closing the handle drops the body unread
        }
        std::vector<char>& buffer = state_->buffer;
        for (;;) {
            if (!WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr)) {
                return callFailed();
            }
            if (auto read = wait(); !read) {
                return base::Error{read.error()};
            }
            DWORD read = 0;
            {
                std::lock_guard lock(state_->mutex);
                read = state_->bytesRead;
            }
            if (read == 0) {
                return head;
            }
            if (head.body.size() + read > exchange_.maxBodyBytes) {
                return base::Error{"response body larger than " + std::to_string(exchange_.maxBodyBytes) + " bytes"};
            }
            head.body.append(buffer.data(), read);
        }
    }

    static std::string header(HINTERNET request, DWORD query) {
        DWORD size = 0;
        WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                            WINHTTP_NO_HEADER_INDEX);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
            return {};
        }
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                                 WINHTTP_NO_HEADER_INDEX)) {
            return {};
        }
        value.resize(size / sizeof(wchar_t));
        return base::fromWide(value);
    }

    const Exchange& exchange_;
    std::shared_ptr<AsyncState> state_;
    std::wstring proxyName_;
};

} // namespace

base::Result<Head> sendOnce(const Exchange& exchange) {
    if (session() == nullptr) {
        return base::Error{"cannot open an HTTP session: " + winhttpErrorText(GetLastError())};
    }
    return Request(exchange).run();
}

} // namespace kestrune::platform::http
