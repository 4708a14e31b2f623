#include "web/websocket.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/sync.h"
#include "base/utf.h"
#include "web/websocket_target.h"
#include "web/winhttp_error_windows.h"
#include "web/winhttp_handle_windows.h"

namespace kestrune::web {
namespace {

constexpr std::size_t kFrameBytes = 4096;
const char* const kCanceled = "context canceled";

using Handle = WinHttpHandle;

std::string describe(DWORD code) {
    return describeWinHttpError(code);
}

// Seconds as a reader wants them: "30 s", "0.5 s".
std::string seconds(std::chrono::milliseconds duration) {
    const long long ms = duration.count();
    if (ms % 1000 == 0) {
        return std::to_string(ms / 1000) + " s";
    }
    const long long tenths = (ms + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

DWORD clampedMilliseconds(std::chrono::milliseconds duration) {
    return static_cast<DWORD>(std::clamp<long long>(duration.count(), 1, 0x7fffffff));
}

std::string describeClose(USHORT code, const std::string& reason) {
    std::string text = "websocket: close " + std::to_string(code);
    if (code == 1000) {
        text += " (normal)";
    } else if (code == 1001) {
        text += " (going away)";
    } else if (code == 1005) {
        text += " (no status)";
    }
    if (!reason.empty()) {
        text += ": " + reason;
    }
    return text;
}

// A dial runs on a task of its own: a synchronous WinHTTP call on a silent
// server cannot be woken reliably, so a stop abandons the task (closing its
// handles, which wakes it where WinHTTP can) and it ends on its own.
struct Dial {
    std::mutex mu;
    base::StopCondition cv;
    bool finished = false;
    bool abandoned = false;
    // Owned here under `mu` until the caller takes them.
    HINTERNET session = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    HINTERNET socket = nullptr;
    std::string error;
    // The reasons of a failed certificate check, as WinHTTP's
    // secure-failure notice gives them (on the dialing task).
    std::atomic<DWORD> secureFailureFlags{0};

    void closeHandles() {
        for (HINTERNET* handle : {&socket, &request, &connection, &session}) {
            closeWinHttpHandle(std::exchange(*handle, nullptr));
        }
    }
    // Keeps a new handle unless the dial was abandoned meanwhile.
    bool keep(HINTERNET Dial::*slot, HINTERNET handle) {
        std::lock_guard lock(mu);
        if (abandoned) {
            closeWinHttpHandle(handle);
            return false;
        }
        this->*slot = handle;
        return handle != nullptr;
    }
};

void CALLBACK noteSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && information != nullptr &&
        length >= sizeof(DWORD)) {
        reinterpret_cast<Dial*>(context)->secureFailureFlags.fetch_or(*static_cast<const DWORD*>(information));
    }
}

std::string runDial(Dial& dial, const WebSocketTarget& target, const WebSocketDialOptions& options) {
    const auto timeout = static_cast<int>(std::clamp<long long>(options.handshakeTimeout.count(), 1, 0x7fffffff));
    const std::string hostPort = target.endpoint.joined();
    std::wstring proxy;
    if (target.proxy) {
        proxy = base::toWide(target.proxy->joined());
    }
    // Windows' WinHTTP takes a WebSocket upgrade through a named proxy in a
    // CONNECT tunnel for ws as for wss, so the resource and its token never
    // reach the proxy as a request line. (Wine's forwards a plain ws request
    // as an absolute-form GET instead.)
    HINTERNET session = WinHttpOpen(L"kestrune-agent",
                                    target.proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    target.proxy ? proxy.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!dial.keep(&Dial::session, session)) {
        return "dial tcp " + hostPort + ": " + describe(GetLastError());
    }
    WinHttpSetTimeouts(session, timeout, timeout, timeout, timeout);
    HINTERNET connection = WinHttpConnect(session, base::toWide(target.endpoint.host).c_str(),
                                          static_cast<INTERNET_PORT>(std::stoi(target.endpoint.port)), 0);
    if (!dial.keep(&Dial::connection, connection)) {
        return "dial tcp " + hostPort + ": " + describe(GetLastError());
    }
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", base::toWide(target.resource).c_str(), nullptr,
                                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                           target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!dial.keep(&Dial::request, request) ||
        !WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
        return "dial tcp " + hostPort + ": " + describe(GetLastError());
    }
    DWORD disable = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof(disable));
    // A refused certificate's reason comes only as a notice; it is heard
    // during the handshake alone, while `dial` lives.
    Dial* context = &dial;
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    WinHttpSetStatusCallback(request, noteSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    std::wstring headers;
    for (const auto& [name, value] : options.headers) {
        headers += base::toWide(name) + L": " + base::toWide(value) + L"\r\n";
    }
    if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
        const DWORD code = GetLastError();
        WinHttpSetStatusCallback(request, nullptr, 0, 0);
        if (isTlsFailure(code)) {
            return describeTlsFailure(code, dial.secureFailureFlags.load());
        }
        return "dial tcp " + hostPort + ": " + describe(code);
    }
    WinHttpSetStatusCallback(request, nullptr, 0, 0);
    DWORD status = 0;
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    if (status != HTTP_STATUS_SWITCH_PROTOCOLS) {
        return badHandshake(static_cast<int>(status));
    }
    // The connection lives on without the handshake's time limits. They are
    // set on the request, which applies them to its socket at once on
    // Windows and under Wine alike (Wine takes no time-outs on the
    // WebSocket handle and keeps a receive time-out of 30 s otherwise).
    // Receives wait for as long as the backend is silent: under Wine a
    // receive that times out sends a pong of its own from the reading
    // thread, and a write under way on another thread then spins with it.
    // Sends get each write's own limit (see WinHttpConnection::limitSends).
    WinHttpSetTimeouts(request, 0, 0, 0, 0);
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request, 0);
    if (!dial.keep(&Dial::socket, socket)) {
        return badHandshake(static_cast<int>(status));
    }
    return {};
}

// A close frame of ours, when the peer cannot take it, gives up after this
// long; the connection ends either way.
constexpr std::chrono::milliseconds kCloseFrameSendLimit{5000};

// What the connection's sends share with the task that ends it, which may
// outlive the connection. WinHTTP's synchronous sends (Wine's at least)
// share one frame buffer per socket without a lock, so every frame of ours
// (data, close) leaves under `mu`, one at a time.
struct SendSide {
    std::mutex mu;
    HINTERNET request = nullptr; // owned; its time-outs are the socket's
    DWORD limitMs = 0;           // the send time-out last set

    // Under `mu`: no single send of the socket waits longer than `limit`,
    // so a send on a full socket returns by its write's deadline where
    // closing the handles would not wake it (Wine).
    void limit(std::chrono::milliseconds limit) {
        const DWORD ms = clampedMilliseconds(limit);
        if (request != nullptr && ms != limitMs) {
            WinHttpSetTimeouts(request, 0, 0, static_cast<int>(ms), 0);
            limitMs = ms;
        }
    }
};

// WinHTTP's WebSocket API has no way to send a ping (it answers the peer's
// and, on Windows, sends keep-alive pongs of its own), so ping() is the
// interface's no-op and the silence bound is not kept here: a healthy
// backend that sends nothing would trip it. A dead link ends at the
// system's retransmission limit, which the next write or heartbeat starts.
class WinHttpConnection final : public WebSocketConnection {
public:
    WinHttpConnection(HINTERNET socket, HINTERNET request, HINTERNET connection, HINTERNET session,
                      const WebSocketDialOptions& options)
        : send_(std::make_shared<SendSide>()), connection_(connection), session_(session),
          maxMessageBytes_(options.maxMessageBytes), onFrame_(options.onFrame) {
        handle_.store(socket);
        send_->request = request;
        try {
            watchdog_ = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
            closeWinHttpHandle(socket); // the parents close as members
            closeWinHttpHandle(std::exchange(send_->request, nullptr));
            throw;
        }
    }

    ~WinHttpConnection() override {
        {
            // An orderly close is not cut short: it ends by its deadline.
            std::unique_lock lock(watchMu_);
            watchCv_.wait(lock, [&] { return !goingAway_ || closed_.load(); });
        }
        abort();
        {
            std::lock_guard lock(watchMu_);
            ending_ = true;
        }
        watchCv_.notify_all();
        if (goodbye_.joinable()) {
            goodbye_.join();
        }
        watchdog_.join();
    }

    base::Result<std::string> read() override {
        try {
            return receive();
        } catch (const std::exception& e) {
            // A message too large for memory (fragments are gathered
            // without a cap): the connection cannot go on mid-message.
            abort();
            return base::Error{std::string("websocket: read: ") + e.what()};
        }
    }

    base::Status writeText(std::string_view message, std::chrono::milliseconds deadline) override {
        if (!arm(deadline)) {
            return base::Error{closedText()};
        }
        DWORD code = NO_ERROR;
        {
            std::lock_guard sending(send_->mu);
            send_->limit(deadline);
            std::size_t offset = 0;
            do {
                HINTERNET socket = handle_.load();
                if (socket == nullptr || closed_.load()) {
                    code = ERROR_INVALID_HANDLE;
                    break;
                }
                const std::size_t length = std::min(kFrameBytes, message.size() - offset);
                const bool last = offset + length == message.size();
                code = WinHttpWebSocketSend(socket,
                                            last ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                                 : WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE,
                                            const_cast<char*>(message.data() + offset), static_cast<DWORD>(length));
                offset += length;
            } while (code == NO_ERROR && offset < message.size());
        }
        const bool expired = disarm();
        if (expired || code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
            // The send's own limit may come a moment before the watchdog.
            const std::string text = "write: i/o timeout after " + seconds(deadline);
            noteLost(text);
            abort();
            return base::Error{text};
        }
        if (code != NO_ERROR) {
            if (closed_.load()) {
                return base::Error{closedText()};
            }
            abort();
            return base::Error{describe(code)};
        }
        return base::Status::success();
    }

    void close() override {
        {
            std::lock_guard lock(watchMu_);
            if (goingAway_) {
                return; // the orderly close ends the connection by its deadline
            }
        }
        abort();
    }

    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) override {
        {
            std::lock_guard lock(watchMu_);
            if (goingAway_ || closed_.load()) {
                return;
            }
            goingAway_ = true;
            goodbyeUntil_ = std::chrono::steady_clock::now() + deadline;
        }
        watchCv_.notify_all();
        try {
            goodbye_ = std::thread([this, code, deadline] { sayGoodbye(code, deadline); });
        } catch (const std::system_error&) {
            abort(); // no thread for the goodbye: the connection ends without one
        }
    }

    void failNextRead() { failNextRead_ = true; }

private:
    base::Result<std::string> receive() {
        std::string message;
        std::string buffer(kFrameBytes, '\0');
        for (;;) {
            HINTERNET socket = handle_.load();
            if (socket == nullptr) {
                return base::Error{closedText()};
            }
            DWORD got = 0;
            WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
            const DWORD code = WinHttpWebSocketReceive(socket, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &type);
            if (code != NO_ERROR) {
                if (closed_.load()) {
                    return base::Error{closedText()};
                }
                if (goingAwayNow()) {
                    // Our close frame has gone (Wine wakes a pending receive
                    // with it): nothing more is wanted from the connection.
                    abort(false);
                    return base::Error{closedText()};
                }
                abort(false);
                if (code == WSAETIMEDOUT || code == ERROR_WINHTTP_TIMEOUT) {
                    // Receives have no time-out of their own: the system gave
                    // up on data the backend's host never acknowledged.
                    return base::Error{"connection lost: no acknowledgement from the backend within the system's "
                                       "retransmission limit"};
                }
                return base::Error{"websocket: close 1006 (abnormal closure): " + describe(code)};
            }
            if (onFrame_) {
                onFrame_();
            }
            if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
                return closeReceived(socket);
            }
            if (failNextRead_.exchange(false)) {
                throw std::bad_alloc();
            }
            if (got > maxMessageBytes_ - std::min(message.size(), maxMessageBytes_)) {
                // Refused before it can fill memory; the rest of it cannot be
                // skipped, so the connection ends here.
                sendCloseFrame(socket, WINHTTP_WEB_SOCKET_MESSAGE_TOO_BIG_CLOSE_STATUS);
                abort(false);
                return base::Error{"websocket: read limit exceeded"};
            }
            // Text arrives as its bytes, valid UTF-8 or not: the decoder
            // repairs what is not.
            message.append(buffer.data(), got);
            if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
                type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
                return message;
            }
        }
    }

    // The peer's close frame: the answer to its own, or one to answer.
    base::Result<std::string> closeReceived(HINTERNET socket) {
        USHORT status = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
        DWORD reasonLength = 0;
        WinHttpWebSocketQueryCloseStatus(socket, &status, reason, sizeof(reason), &reasonLength);
        if (status == 0) {
            status = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS; // Wine's way of saying there was none
        }
        if (goingAwayNow()) {
            // Our close frame went first; the handshake is complete.
            abort(false);
            return base::Error{"use of closed network connection"};
        }
        if (!closed_.load()) {
            // The same status; a frame without one is answered by one
            // without one (the "empty" status sends no body).
            DWORD answered = ERROR_INVALID_HANDLE;
            {
                std::lock_guard sending(send_->mu);
                send_->limit(kCloseFrameSendLimit);
                if (!closed_.load()) {
                    answered = WinHttpWebSocketClose(socket, status, nullptr, 0);
                    if (answered != NO_ERROR) {
                        answered = WinHttpWebSocketShutdown(socket, status, nullptr, 0);
                    }
                }
            }
            if (answered == NO_ERROR) {
                abort(false); // the handshake is complete: the transport may go
            }
        }
        return base::Error{describeClose(status, std::string(reason, reasonLength))};
    }

    void sendCloseFrame(HINTERNET socket, USHORT status) {
        std::lock_guard sending(send_->mu);
        if (!closed_.load()) {
            send_->limit(kCloseFrameSendLimit);
            WinHttpWebSocketShutdown(socket, status, nullptr, 0);
        }
    }

    bool goingAwayNow() {
        std::lock_guard lock(watchMu_);
        return goingAway_;
    }

    // Why reads and writes fail once the connection is gone.
    std::string closedText() {
        std::lock_guard lock(watchMu_);
        return lost_.empty() ? std::string("use of closed network connection") : lost_;
    }
    void noteLost(const std::string& text) {
        std::lock_guard lock(watchMu_);
        if (lost_.empty()) {
            lost_ = text;
        }
    }

    // On a thread of its own: the close frame follows the write under way,
    // if any, and the watchdog ends the connection at the deadline should
    // the peer not answer.
    void sayGoodbye(std::uint16_t code, std::chrono::milliseconds deadline) {
        {
            std::unique_lock lock(watchMu_);
            watchCv_.wait(lock, [&] { return !writing_ || closed_.load() || ending_; });
            if (closed_.load() || ending_) {
                return;
            }
        }
        DWORD sent = ERROR_INVALID_HANDLE;
        {
            std::lock_guard sending(send_->mu);
            HINTERNET socket = handle_.load();
            if (socket != nullptr && !closed_.load()) {
                send_->limit(deadline);
                sent = WinHttpWebSocketShutdown(socket, code, nullptr, 0);
            }
        }
        if (sent != NO_ERROR) {
            abort();
        }
    }

    // Ends the network connection at once, whatever is under way. A
    // shutdown first wakes a blocked receive where closing the handle alone
    // does not (Wine); after a closing handshake there is nothing to wake,
    // and a second close frame is not sent.
    void abort(bool wakeReceive = true) {
        if (closed_.exchange(true)) {
            return;
        }
        {
            std::lock_guard lock(watchMu_);
            watchCv_.notify_all();
        }
        // The shutdown follows the send under way, which its limit ends, and
        // can wait on the transport itself, so it runs on a task of its own
        // and abort() returns at once. The task owns the handles from here
        // on: parents close after the WebSocket handle.
        auto closeAll = [socket = handle_.exchange(nullptr), send = send_, connection = connection_.release(),
                         session = session_.release(), wakeReceive] {
            HINTERNET request = nullptr;
            {
                std::lock_guard sending(send->mu);
                if (socket != nullptr && wakeReceive) {
                    send->limit(kCloseFrameSendLimit);
                    WinHttpWebSocketShutdown(socket, 1001, nullptr, 0);
                }
                request = std::exchange(send->request, nullptr);
            }
            for (HINTERNET handle : {socket, request, connection, session}) {
                closeWinHttpHandle(handle);
            }
        };
        try {
            std::thread(closeAll).detach();
        } catch (const std::system_error&) {
            closeAll(); // no thread to spare: close here, waiting if need be
        }
    }

    // False once the connection is closing: nothing may follow a close frame.
    bool arm(std::chrono::milliseconds deadline) {
        std::lock_guard lock(watchMu_);
        if (goingAway_ || closed_.load()) {
            return false;
        }
        writing_ = true;
        armedUntil_ = std::chrono::steady_clock::now() + deadline;
        armedFor_ = deadline;
        expired_ = false;
        watchCv_.notify_all();
        return true;
    }
    bool disarm() {
        std::lock_guard lock(watchMu_);
        writing_ = false;
        armedUntil_.reset();
        watchCv_.notify_all();
        return expired_;
    }
    // Ends the connection when a write or an orderly close runs past its
    // deadline.
    void watch() {
        std::unique_lock lock(watchMu_);
        while (!ending_) {
            std::optional<std::chrono::steady_clock::time_point> next = armedUntil_;
            if (goodbyeUntil_ && (!next || *goodbyeUntil_ < *next)) {
                next = goodbyeUntil_;
            }
            if (!next) {
                watchCv_.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < *next) {
                watchCv_.wait_until(lock, *next);
                continue;
            }
            if (armedUntil_ && std::chrono::steady_clock::now() >= *armedUntil_) {
                expired_ = true;
                armedUntil_.reset();
                if (lost_.empty()) {
                    lost_ = "write: i/o timeout after " + seconds(armedFor_);
                }
            }
            if (goodbyeUntil_ && std::chrono::steady_clock::now() >= *goodbyeUntil_) {
                goodbyeUntil_.reset();
            }
            lock.unlock();
            abort();
            lock.lock();
        }
    }

    std::atomic<HINTERNET> handle_{nullptr};
    std::shared_ptr<SendSide> send_;
    Handle connection_;
    Handle session_;
    const std::size_t maxMessageBytes_;
    const std::function<void()> onFrame_;
    std::atomic<bool> closed_{false}; // the network connection is ending or gone
    std::atomic<bool> failNextRead_{false};

    std::mutex watchMu_;
    std::condition_variable watchCv_;
    std::optional<std::chrono::steady_clock::time_point> armedUntil_;
    std::chrono::milliseconds armedFor_{0};
    std::optional<std::chrono::steady_clock::time_point> goodbyeUntil_;
    std::string lost_; // why the connection ended, where it was a limit of ours
    bool writing_ = false;
    bool goingAway_ = false;
    bool expired_ = false;
    bool ending_ = false;
    std::thread goodbye_;
    std::thread watchdog_;
};

} // namespace

base::Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string& url, const WebSocketDialOptions& options) {
    auto target = webSocketTarget(url);
    if (!target) {
        return base::Error{target.error()};
    }
    if (options.stop.stop_requested()) {
        return base::Error{kCanceled};
    }
    auto dial = std::make_shared<Dial>();
    try {
        std::thread([dial, target = target.value(), options] {
            std::string error;
            try {
                error = runDial(*dial, target, options);
            } catch (const std::exception& e) {
                error = std::string("websocket: ") + e.what();
            }
            std::lock_guard lock(dial->mu);
            if (!error.empty() || dial->abandoned) {
                dial->closeHandles();
            }
            dial->error = std::move(error);
            dial->finished = true;
            dial->cv.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return base::Error{std::string("websocket: ") + e.what()};
    }
    // WinHTTP's own time limits do not hold everywhere (Wine), so the
    // handshake timeout is kept here as well.
    const auto deadline = std::chrono::steady_clock::now() + options.handshakeTimeout;
    std::unique_lock lock(dial->mu);
    if (!dial->cv.wait_until(lock, options.stop, deadline, [&] { return dial->finished; })) {
        dial->abandoned = true;
        dial->closeHandles();
        if (options.stop.stop_requested()) {
            return base::Error{kCanceled};
        }
        return base::Error{"dial tcp " + target->endpoint.joined() + ": i/o timeout"};
    }
    if (!dial->error.empty()) {
        return base::Error{dial->error};
    }
    HINTERNET request = std::exchange(dial->request, nullptr);
    HINTERNET socket = std::exchange(dial->socket, nullptr);
    HINTERNET connection = std::exchange(dial->connection, nullptr);
    HINTERNET session = std::exchange(dial->session, nullptr);
    try {
        return std::unique_ptr<WebSocketConnection>(std::make_unique<WinHttpConnection>(socket, request, connection, session, options));
    } catch (const std::system_error& e) {
        return base::Error{std::string("websocket: ") + e.what()}; // the handles went with the half-built connection
    }
}

void failNextIoForTest(WebSocketConnection& connection, const std::string& what) {
    (void)what; // the read fails as allocation fails, with std::bad_alloc
    if (auto* winhttp = dynamic_cast<WinHttpConnection*>(&connection)) {
        winhttp->failNextRead();
    }
}

} // namespace kestrune::web
