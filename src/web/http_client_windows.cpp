// WinHTTP transport of the HTTP client. Requests run in WinHTTP's
// asynchronous mode and are driven by its callbacks: send, receive the
// response, query the head, read the body when wanted, each step started from
// the completion of the last. No thread waits for an exchange; its deadline
// and its stop are kept by the expiry thread (http_expiry_windows.h), since
// WinHTTP's own time limits do not hold everywhere.
//
// Longer than most files here: it is one request's state machine, whose
// steps read together (the handle's life, the callbacks, the drain, the
// outcome); the error texts live in http_error_text_windows.cpp.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "web/http_error_text_windows.h"
#include "web/http_expiry_windows.h"
#include "web/http_transport.h"
#include "web/proxy.h"
#include "web/winhttp_handle_windows.h"
#include "base/utf.h"
#include "net/resolver.h"

namespace kestrune::web::http {
namespace {

// One session for the whole process: it holds WinHTTP's connection pool.
HINTERNET session() {
    // Never closed: requests may still be in flight at exit.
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

constexpr DWORD kReadChunk = 16 * 1024;
// WSAETIMEDOUT, which Wine's WinHTTP reports for a receive that timed out.
constexpr DWORD kSocketTimedOut = 10060;
// The most of an unwanted body read after its head to keep the connection.
// A check never reads its response's body, so only an answer without one
// keeps its connection (see the libcurl transport).
constexpr DWORD kDrainLimit = 0;

void CALLBACK onWinHttpStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length);

// One request in flight. WinHTTP's callbacks hold it (`self_`) until the
// request handle's closing notice, the last one WinHTTP sends, so nothing is
// freed under a callback. The handle is closed once the outcome is known, but
// never while a callback of this request is still running on another thread
// (`busy_`): that callback may be about to use it.
class Request final : public Expiring, public std::enable_shared_from_this<Request> {
public:
    Request(Exchange exchange, HeadDone done, ExpiryThread& expiry)
        : exchange_(std::move(exchange)), done_(std::move(done)), expiry_(expiry) {}

    void start() {
        const std::wstring host = base::toWide(
            exchange_.url.host.find(':') != std::string::npos ? "[" + exchange_.url.host + "]" : exchange_.url.host);
        connection_.reset(WinHttpConnect(session(), host.c_str(), static_cast<INTERNET_PORT>(exchange_.url.port), 0));
        if (!connection_) {
            return failAtOnce(GetLastError());
        }
        const std::wstring method = base::toWide(exchange_.method);
        const std::wstring target = base::toWide(exchange_.url.target);
        DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
        if (exchange_.url.secure()) {
            flags |= WINHTTP_FLAG_SECURE;
        }
        request_.reset(WinHttpOpenRequest(connection_.get(), method.c_str(), target.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
        if (!request_) {
            return failAtOnce(GetLastError());
        }
        if (!watch()) {
            return failAtOnce(GetLastError());
        }
        configure();
        {
            // Counted busy until started: the first callback may run, and an
            // expiry may come, before WinHttpSendRequest returns, and neither
            // may close the handle under it.
            std::lock_guard lock(mutex_);
            busy_ = 1;
        }
        std::weak_ptr<Expiring> weak = shared_from_this();
        const auto key = expiry_.expireAt(exchange_.deadline, weak);
        {
            std::lock_guard lock(mutex_);
            expiryKey_ = key;
        }
        if (exchange_.stop.stop_possible()) {
            ExpiryThread* expiry = &expiry_;
            stopHook_.emplace(exchange_.stop, std::function<void()>([expiry, weak] { expiry->expireSoon(weak); }));
        }
        if (!WinHttpSendRequest(request_.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
            finish(callFailed());
        }
        leave();
    }

    void expire() override {
        if (exchange_.stop.stop_requested()) {
            finish(base::Error{kCanceled});
        } else if (base::Clock::now() >= exchange_.deadline) {
            finish(base::Error{kDeadlineExceeded});
        }
    }

    // The request handle's closing notice: WinHTTP is done with this request.
    void closed() {
        std::shared_ptr<Request> last;
        std::lock_guard lock(mutex_);
        last = std::move(self_);
        // `last` may free this request, after the lock is released.
    }

    // False once the outcome is known: the callback has nothing left to do.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return false;
        }
        ++busy_;
        return true;
    }

    // The last thing a callback does with this request.
    void leave() {
        HINTERNET request = nullptr;
        WinHttpHandle connection;
        {
            std::lock_guard lock(mutex_);
            --busy_;
            if (busy_ > 0 || !closePending_) {
                return;
            }
            closePending_ = false;
            request = request_.release();
            connection = std::move(connection_);
        }
        // The closing notice may come before this returns and free the request.
        closeWinHttpHandle(request);
    }

    void onStatus(DWORD status, void* info, DWORD length) {
        switch (status) {
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            if (info != nullptr && length >= sizeof(DWORD)) {
                std::lock_guard lock(mutex_);
                secureFlags_ = *static_cast<DWORD*>(info);
            }
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!WinHttpReceiveResponse(request_.get(), nullptr)) {
                finish(callFailed());
            }
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            onHead();
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            onRead(length);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            finish(base::Error{failureText(info != nullptr ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError
                                                           : ERROR_WINHTTP_INTERNAL_ERROR)});
            break;
        default:
            break;
        }
    }

private:
    bool watch() {
        self_ = shared_from_this();
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
        const DWORD notices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                              WINHTTP_CALLBACK_FLAG_HANDLES;
        if (!WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) ||
            WinHttpSetStatusCallback(request_.get(), &onWinHttpStatus, notices, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            const DWORD error = GetLastError();
            self_.reset(); // no callback will ever drop it
            SetLastError(error);
            return false;
        }
        return true;
    }

    void configure() {
        HINTERNET request = request_.get();
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
        DWORD disabled = WINHTTP_DISABLE_COOKIES;
        WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));

        const auto proxy =
            proxyFor(ProxyEnvironment::fromProcess(), exchange_.url.secure(), exchange_.url.host, exchange_.url.port);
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

        // WinHTTP's own limits end at the exchange's deadline too. The expiry
        // thread ends the exchange itself, but closing a request handle
        // whose response is pending does not abort the request everywhere
        // (Wine keeps its thread and socket until the server answers): these
        // limits are what ends a silent server's request there. The wait for
        // the response head has a limit of its own, which WinHttpSetTimeouts
        // leaves unset on Wine.
        const int left = static_cast<int>(millisecondsUntil(exchange_.deadline, std::chrono::hours(24)));
        // An address needs no lookup, so it gets no lookup limit: with one,
        // Wine runs every lookup, a literal's too, on a thread of the
        // process's pool while the request's own thread waits for it, one
        // more thread per request in flight.
        const int lookupLimit = net::parseAddressLiteral(exchange_.url.host) ? 0 : left;
        WinHttpSetTimeouts(request, lookupLimit, static_cast<int>(millisecondsUntil(exchange_.deadline, kConnectLimit)),
                           left, left);
        DWORD headLimit = static_cast<DWORD>(left);
        WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headLimit, sizeof(headLimit));
    }

    void onHead() {
        DWORD code = 0;
        DWORD size = sizeof(code);
        if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
            return finish(callFailed());
        }
        head_.statusCode = static_cast<int>(code);
        head_.headAt = base::Clock::now();
        head_.location = header(request_.get(), WINHTTP_QUERY_LOCATION);
        if (!wantsBody(exchange_, head_.statusCode, head_.location)) {
            if (!drainable()) {
                return finish(std::move(head_)); // closing the handle drops the body unread
            }
            // WinHTTP keeps a connection only once its answer has been read
            // to the end: a short rest is read and dropped, so the next
            // exchange to this server finds the connection (for HTTPS, no new
            // handshake). The outcome goes out when the connection is back
            // in the pool, since an exchange started from it at once would
            // otherwise open another; its latency is the head's (headAt).
            // Whatever ends the reading (the end, a failure, the deadline,
            // the stop), the exchange has this head as its outcome.
            std::lock_guard lock(mutex_);
            drained_ = head_;
            draining_ = true;
        }
        buffer_.resize(kReadChunk);
        readMore();
    }

    // Whether the rest of an answer whose body is not wanted is short enough
    // to read for the connection's sake.
    bool drainable() const {
        const int code = head_.statusCode;
        if (exchange_.method == "HEAD" || code == 204 || code == 304) {
            return true;
        }
        DWORD length = 0;
        DWORD size = sizeof(length);
        return WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                   WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX) &&
               length <= kDrainLimit;
    }

    void onRead(DWORD read) {
        if (drainingNow()) {
            return read == 0 ? finish(Head{}) : readMore();
        }
        if (read == 0) {
            return finish(std::move(head_));
        }
        if (head_.body.size() + read > exchange_.maxBodyBytes) {
            return finish(
                base::Error{"response body larger than " + std::to_string(exchange_.maxBodyBytes) + " bytes"});
        }
        head_.body.append(buffer_.data(), read);
        readMore();
    }

    // The completion may come at once, on this thread, before this returns.
    void readMore() {
        if (!WinHttpReadData(request_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr)) {
            finish(callFailed());
        }
    }

    // Reports the outcome once and lets the handle close (now, or when the
    // last running callback leaves).
    void finish(base::Result<Head> outcome) {
        HeadDone done;
        HINTERNET request = nullptr;
        WinHttpHandle connection;
        std::optional<ExpiryThread::Key> expiryKey;
        {
            std::lock_guard lock(mutex_);
            if (finished_) {
                return;
            }
            finished_ = true;
            if (draining_) {
                outcome = std::move(drained_);
            }
            done = std::move(done_);
            expiryKey = expiryKey_;
            if (busy_ > 0) {
                closePending_ = true;
            } else {
                request = request_.release();
                connection = std::move(connection_);
            }
        }
        if (expiryKey) {
            expiry_.cancel(*expiryKey); // an expiry running now finds it finished
        }
        done(std::move(outcome));
        // Only the expiry thread finishes with nothing busy, and it holds a
        // reference, so this request outlives the closing notice here.
        closeWinHttpHandle(request);
    }

    // Before any callback is set: the caller learns at once.
    void failAtOnce(DWORD code) {
        auto done = std::move(done_);
        done(base::Error{winhttpErrorText(code)});
    }

    std::string failureText(DWORD code) {
        // WinHTTP's limits end with the deadline, so its time-out (or, under
        // Wine, the socket's) may come a moment before the expiry thread's.
        const bool timedOut = code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut;
        if (timedOut && base::Clock::now() + std::chrono::milliseconds(50) >= exchange_.deadline) {
            return kDeadlineExceeded;
        }
        DWORD secureFlags = 0;
        {
            std::lock_guard lock(mutex_);
            secureFlags = secureFlags_;
        }
        if (secureFlags != 0) {
            return secureFailureText(secureFlags);
        }
        return winhttpErrorText(code);
    }

    base::Error callFailed() { return base::Error{failureText(GetLastError())}; }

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

    const Exchange exchange_;
    HeadDone done_;
    ExpiryThread& expiry_;
    WinHttpHandle connection_;
    WinHttpHandle request_;
    std::optional<ExpiryThread::Key> expiryKey_;
    std::optional<base::StopCallback<std::function<void()>>> stopHook_;
    std::wstring proxyName_;
    Head head_;
    std::vector<char> buffer_; // WinHTTP writes here until the closing notice

    bool drainingNow() {
        std::lock_guard lock(mutex_);
        return draining_;
    }

    std::mutex mutex_;
    bool draining_ = false; // the rest of an unwanted short body is read and dropped
    Head drained_;          // the outcome while draining
    bool finished_ = false;
    int busy_ = 0;
    bool closePending_ = false;
    DWORD secureFlags_ = 0;
    std::shared_ptr<Request> self_; // WinHTTP's reference, until the closing notice
};

void CALLBACK onWinHttpStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* request = reinterpret_cast<Request*>(context);
    if (request == nullptr) {
        return;
    }
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        return request->closed();
    }
    if (!request->enter()) {
        return;
    }
    request->onStatus(status, info, length);
    request->leave();
}

} // namespace

void startSendOnce(Exchange exchange, HeadDone done) {
    if (session() == nullptr) {
        return done(base::Error{"cannot open an HTTP session: " + winhttpErrorText(GetLastError())});
    }
    auto expiry = ExpiryThread::instance();
    if (!expiry) {
        return done(base::Error{expiry.error()});
    }
    // Not make_shared: the expiry thread's weak references would keep the
    // whole request allocated until its deadline.
    std::shared_ptr<Request>(new Request(std::move(exchange), std::move(done), **expiry))->start();
}

} // namespace kestrune::web::http

namespace kestrune::web {

base::Status prepareHttpClient() {
    if (http::session() == nullptr) {
        return base::Error{"cannot open an HTTP session: " + http::winhttpErrorText(GetLastError())};
    }
    // The expiry thread starts with the first exchange, so an agent without
    // HTTP checks runs none.
    return {};
}

} // namespace kestrune::web
