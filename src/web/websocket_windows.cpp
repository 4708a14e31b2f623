// The WebSocket connection over WinHTTP's synchronous WebSocket API. One
// connection in one file past the usual length: its tasks (the pump, the
// watchdog, the goodbye and the closing task) share its state and locks,
// and each reads right only beside the others.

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
#include "web/websocket_dial_windows.h"
#include "web/winhttp_error_windows.h"
#include "web/winhttp_handle_windows.h"

namespace kestrune::web {
namespace {

constexpr std::size_t kFrameBytes = 4096;

using Handle = WinHttpHandle;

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

// A close frame of ours, when the peer cannot take it, gives up after this
// long; the connection ends either way.
constexpr std::chrono::milliseconds kCloseFrameSendLimit{5000};

// What the connection's sends share with the task that ends it, which may
// outlive the connection. WinHTTP's synchronous sends (Wine's at least)
// share one frame buffer per socket without a lock, so every frame of ours
// (data, close) leaves under `mu`, one at a time.
struct SendSide {
    std::timed_mutex mu;
    std::atomic<HINTERNET> request{nullptr}; // owned; its time-outs are the socket's
    DWORD limitMs = 0;                       // under `mu`: the send time-out last set

    // Under `mu`: no single send of the socket waits longer than `limit`,
    // so a send on a full socket returns by its write's deadline where
    // closing the handles would not wake it (Wine).
    void limit(std::chrono::milliseconds limit) {
        const DWORD ms = clampedMilliseconds(limit);
        HINTERNET handle = request.load();
        if (handle != nullptr && ms != limitMs) {
            WinHttpSetTimeouts(handle, 0, 0, static_cast<int>(ms), 0);
            limitMs = ms;
        }
    }
};

// WinHTTP's WebSocket API has no way to send a ping (it answers the peer's
// and, on Windows, sends keep-alive pongs of its own), so ping() is the
// interface's no-op and the silence bound is not kept here: a healthy
// backend that sends nothing would trip it. A dead link ends at the
// system's retransmission limit, which the next write or heartbeat starts.
//
// Receives run on a task of the connection's own (the pump), and read()
// waits for what it hands over, one message at a time: under Wine nothing
// wakes a receive whose peer neither answers nor ends the connection, so a
// closed connection's read returns at once and the pump, which shares the
// connection, ends when its receive does. The owner (WinHttpSocket) ends
// the rest with release().
class WinHttpConnection final : public std::enable_shared_from_this<WinHttpConnection> {
public:
    WinHttpConnection(HINTERNET socket, HINTERNET request, HINTERNET connection, HINTERNET session,
                      const WebSocketDialOptions& options)
        : send_(std::make_shared<SendSide>()), connection_(connection), session_(session),
          maxMessageBytes_(options.maxMessageBytes), onFrame_(options.onFrame) {
        handle_.store(socket);
        send_->request = request;
    }

    // Starts the watchdog and the pump; on failure the caller release()s.
    void start() {
        watchdog_ = std::thread([this] { watch(); });
        pump_ = std::thread([self = shared_from_this()] { self->pump(); });
    }

    // The owner's last word: after an orderly close under way has ended,
    // ends the connection and its tasks. The pump may still wait in its
    // receive; it holds the connection until that returns.
    void release() {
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
        if (watchdog_.joinable()) {
            watchdog_.join();
        }
        {
            std::lock_guard lock(callbackMu_);
            callbacksEnded_ = true;
        }
        {
            std::lock_guard lock(readMu_);
            released_ = true;
        }
        readCv_.notify_all();
        if (pump_.joinable()) {
            pump_.detach();
        }
    }

    base::Result<std::string> read() {
        std::unique_lock lock(readMu_);
        readCv_.wait(lock, [&] { return inbox_.has_value() || readClosed_ || pumpEnded_; });
        // What the pump says of the end is the better word; a message it
        // read before the connection was closed is not given after.
        if (inbox_ && (!*inbox_ || !readClosed_)) {
            base::Result<std::string> got = std::move(*inbox_);
            inbox_.reset();
            lock.unlock();
            readCv_.notify_all();
            return got;
        }
        lock.unlock();
        return base::Error{closedText()};
    }

    base::Status writeText(std::string_view message, std::chrono::milliseconds deadline) {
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
            return base::Error{describeWinHttpError(code)};
        }
        return base::Status::success();
    }

    void close() {
        {
            std::lock_guard lock(watchMu_);
            if (goingAway_) {
                return; // the orderly close ends the connection by its deadline
            }
        }
        abort();
    }

    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) {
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
    // On the pump's task: receives message after message and hands each to
    // read(), waiting until it is taken, until the connection fails.
    void pump() {
        pumpThread_ = std::this_thread::get_id();
        for (;;) {
            base::Result<std::string> got = base::Error{""};
            try {
                got = receive();
            } catch (const std::exception& e) {
                // A message too large for memory (fragments are gathered
                // without a cap): the connection cannot go on mid-message.
                abort();
                got = base::Error{std::string("websocket: read: ") + e.what()};
            }
            const bool failed = !got;
            std::unique_lock lock(readMu_);
            inbox_ = std::move(got);
            readCv_.notify_all();
            if (!failed) {
                readCv_.wait(lock, [&] { return !inbox_.has_value() || readClosed_ || released_; });
            }
            if (failed || readClosed_ || released_) {
                pumpEnded_ = true;
                readCv_.notify_all();
                return;
            }
        }
    }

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
            const DWORD code =
                WinHttpWebSocketReceive(socket, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &type);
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
                return base::Error{"websocket: close 1006 (abnormal closure): " + describeWinHttpError(code)};
            }
            noteFrame();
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

    // The owner hears of frames until it lets the connection go, never
    // after: its callback may reach what it owns.
    void noteFrame() {
        if (!onFrame_) {
            return;
        }
        std::lock_guard lock(callbackMu_);
        if (!callbacksEnded_) {
            onFrame_();
        }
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
        if (std::this_thread::get_id() != pumpThread_.load()) {
            // The pump, ending the connection itself, hands over why.
            {
                std::lock_guard lock(readMu_);
                readClosed_ = true;
            }
            readCv_.notify_all();
        }
        // The shutdown follows the send under way, which its limit ends, and
        // can wait on the transport itself, so it runs on a task of its own
        // and abort() returns at once. The task owns the handles from here
        // on: parents close after the WebSocket handle.
        auto closeAll = [socket = handle_.exchange(nullptr), send = send_, connection = connection_.release(),
                         session = session_.release(), wakeReceive] {
            // A send that outlasts the wait is cut short by closing the
            // handles (Windows) or ends by its own limit (Wine); the close
            // frame is left out then.
            std::unique_lock sending(send->mu, std::defer_lock);
            if (socket != nullptr && wakeReceive && sending.try_lock_for(kCloseFrameSendLimit)) {
                send->limit(kCloseFrameSendLimit);
                WinHttpWebSocketShutdown(socket, 1001, nullptr, 0);
            }
            HINTERNET request = send->request.exchange(nullptr);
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

    std::mutex readMu_;
    std::condition_variable readCv_;
    std::optional<base::Result<std::string>> inbox_; // the pump's next message, or why it ended
    bool readClosed_ = false;                        // ended from outside the pump: reads fail at once
    bool pumpEnded_ = false;
    bool released_ = false;
    std::atomic<std::thread::id> pumpThread_{};
    std::mutex callbackMu_;
    bool callbacksEnded_ = false;
    std::thread pump_;
};

// The connection as its owner holds it: the last owner ends it.
class WinHttpSocket final : public WebSocketConnection {
public:
    explicit WinHttpSocket(std::shared_ptr<WinHttpConnection> connection) : connection_(std::move(connection)) {}
    ~WinHttpSocket() override { connection_->release(); }

    base::Result<std::string> read() override { return connection_->read(); }
    base::Status writeText(std::string_view message, std::chrono::milliseconds deadline) override {
        return connection_->writeText(message, deadline);
    }
    void close() override { connection_->close(); }
    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) override {
        connection_->closeGracefully(code, deadline);
    }
    WinHttpConnection& connection() { return *connection_; }

private:
    std::shared_ptr<WinHttpConnection> connection_;
};

} // namespace

base::Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string& url,
                                                                 const WebSocketDialOptions& options) {
    auto dialed = dialWinHttpWebSocket(url, options);
    if (!dialed) {
        return base::Error{dialed.error()};
    }
    const DialedWinHttp handles = dialed.value();
    auto connected = std::make_shared<WinHttpConnection>(handles.socket, handles.request, handles.connection,
                                                         handles.session, options);
    try {
        connected->start();
    } catch (const std::system_error& e) {
        connected->release(); // the handles go with the half-started connection
        return base::Error{std::string("websocket: ") + e.what()};
    }
    return std::unique_ptr<WebSocketConnection>(std::make_unique<WinHttpSocket>(std::move(connected)));
}

void failNextIoForTest(WebSocketConnection& connection, const std::string& what) {
    (void)what; // the read fails as allocation fails, with std::bad_alloc
    if (auto* winhttp = dynamic_cast<WinHttpSocket*>(&connection)) {
        winhttp->connection().failNextRead();
    }
}

} // namespace kestrune::web
