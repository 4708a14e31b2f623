// The WebSocket connection over WinHTTP's synchronous WebSocket API, run
// for an executor: two tasks of the connection's own do the blocking calls
// (the pump receives, the sender writes, says goodbye and closes), and
// everything they learn reaches the owner as a handler posted to the
// executor, whose threads never wait on the network.
//
// Why not WinHTTP's asynchronous mode: under Wine a send pending on a socket
// the peer no longer reads never completes. No send time-out applies to it,
// closing the handles does not end it, and its thread and socket stay for
// good; the synchronous send keeps its time-out on both.

#include "web/websocket.h"

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "web/websocket_dial_windows.h"
#include "web/websocket_frames_windows.h"
#include "web/winhttp_error_windows.h"

namespace kestrune::web {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const char* const kClosed = "use of closed network connection";

// WinHTTP's WebSocket API has no way to send a ping (it answers the peer's
// and, on Windows, sends keep-alive pongs of its own), so ping() does
// nothing and the silence bound is not kept here: a healthy backend that
// sends nothing would trip it. A dead link ends at the system's
// retransmission limit, which the next write or heartbeat starts.
class WinHttpConnection final : public std::enable_shared_from_this<WinHttpConnection> {
public:
    WinHttpConnection(ConnectionExecutor executor, const DialedWinHttp& handles, const WebSocketDialOptions& options)
        : executor_(executor), tracked_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
          socket_(handles.socket), maxMessageBytes_(options.maxMessageBytes), onFrame_(options.onFrame) {
        frames_.socket = handles.socket;
        frames_.request = handles.request;
        frames_.connection = handles.connection;
        frames_.session = handles.session;
    }

    // The sender runs from the dial on, so that writes may come before
    // start(); on failure the connection closes its handles as it goes.
    void launch() {
        std::thread([self = shared_from_this()] { self->sendLoop(); }).detach();
    }

    void start(WebSocketConnection::MessageHandler onMessage, WebSocketConnection::EndHandler onEnd) {
        std::lock_guard lock(mu_);
        onMessage_ = std::move(onMessage);
        onEnd_ = std::move(onEnd);
        if (closed_) {
            asio::post(executor_, [self = shared_from_this(), why = endWhy_] { self->deliverEnd(why); });
            return;
        }
        try {
            std::thread([self = shared_from_this()] { self->pump(); }).detach();
        } catch (const std::system_error& e) {
            endLocked(std::string("websocket: ") + e.what(), true);
        }
    }

    void write(std::vector<std::string> messages, std::chrono::milliseconds deadline,
               WebSocketConnection::WriteDone done) {
        std::lock_guard lock(mu_);
        if (closed_ || goingAway_ || batch_ || writing_) {
            const std::string why = closed_ || goingAway_ ? closedTextLocked() : "write: another write is under way";
            asio::post(executor_, [self = shared_from_this(), done = std::move(done), why] {
                if (!self->released_) {
                    done(base::Error{why});
                }
            });
            return;
        }
        batch_ = Batch{std::move(messages), deadline, Clock::now() + deadline, std::move(done)};
        writing_ = true;
        changed_.notify_all();
    }

    void close() {
        std::lock_guard lock(mu_);
        if (!goingAway_) {
            endLocked(closedTextLocked(), true);
        }
    }

    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) {
        std::lock_guard lock(mu_);
        if (goingAway_ || closed_) {
            return;
        }
        goingAway_ = true;
        goodbyeCode_ = code;
        goodbyeUntil_ = Clock::now() + deadline;
        changed_.notify_all();
    }

    // The owner has let go: nothing of its is called from here on. An
    // orderly close under way ends by its own deadline.
    void release() {
        released_ = true;
        close();
    }

    void failNextRead() { failNextRead_ = true; }

private:
    struct Batch {
        std::vector<std::string> messages;
        std::chrono::milliseconds deadline;
        Clock::time_point until;
        WebSocketConnection::WriteDone done;
    };

    // Posts `handler` while the connection may still call its owner; the
    // tracked executor keeps the owner's executor running until then.
    template <class Handler>
    void post(Handler handler) {
        std::lock_guard lock(postMu_);
        if (tracked_) {
            asio::post(*tracked_, std::move(handler));
        }
    }
    void retire() {
        std::lock_guard lock(postMu_);
        tracked_.reset();
    }

    // Once: the connection is over, for `why`. `wakeReceive` sends a close
    // frame first, which wakes a blocked receive where closing the handle
    // alone does not (Wine); after a closing handshake there is nothing to
    // wake and no second close frame is sent.
    void end(std::string why, bool wakeReceive) {
        std::lock_guard lock(mu_);
        endLocked(std::move(why), wakeReceive);
    }
    void endLocked(std::string why, bool wakeReceive) {
        if (closed_) {
            return;
        }
        closed_ = true;
        endWhy_ = why;
        wakeReceive_ = wakeReceive;
        if (onEnd_) {
            post([self = shared_from_this(), why = std::move(why)] { self->deliverEnd(why); });
        }
        changed_.notify_all();
    }
    // On the executor.
    void deliverEnd(const std::string& why) {
        if (!ended_.exchange(true) && !released_) {
            onEnd_(base::Error{why});
        }
    }

    std::string closedTextLocked() const { return lost_.empty() ? std::string(kClosed) : lost_; }
    std::string closedText() {
        std::lock_guard lock(mu_);
        return closedTextLocked();
    }
    // When an orderly close under way gives up on the peer, else never.
    Clock::time_point goodbyeUntil() {
        std::lock_guard lock(mu_);
        return goodbyeUntil_.value_or(Clock::time_point::max());
    }
    bool isClosed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // The sender's task: batches in order, then the goodbye, then, once the
    // connection is over, the close frame that wakes the pump and the
    // handles. The sender is the last to post to the executor.
    void sendLoop() {
        for (;;) {
            std::unique_lock lock(mu_);
            const auto due = [&] { return closed_ || batch_.has_value() || goodbyeCode_.has_value(); };
            if (goodbyeUntil_ && !batch_) {
                if (!changed_.wait_until(lock, *goodbyeUntil_, due)) {
                    // The peer has not answered our close frame in time.
                    endLocked(closedTextLocked(), !goodbyeSent_);
                }
            } else {
                changed_.wait(lock, due);
            }
            if (closed_) {
                break;
            }
            if (batch_) {
                Batch batch = std::move(*batch_);
                batch_.reset();
                lock.unlock();
                runBatch(batch);
            } else if (goodbyeCode_) {
                const std::uint16_t code = *goodbyeCode_;
                goodbyeCode_.reset();
                const auto until = *goodbyeUntil_;
                lock.unlock();
                sayGoodbye(code, until);
            }
        }
        bool wake = false;
        {
            std::lock_guard lock(mu_);
            wake = wakeReceive_;
        }
        {
            std::lock_guard sending(frames_.mu);
            if (wake && frames_.socket != nullptr) {
                frames_.limit(kCloseFrameSendLimit);
                WinHttpWebSocketShutdown(frames_.socket, 1001, nullptr, 0);
            }
            frames_.closeAll();
        }
        retire();
    }

    void runBatch(Batch& batch) {
        base::Status status = base::Status::success();
        for (const std::string& message : batch.messages) {
            status = sendMessage(message, batch);
            if (!status.ok()) {
                break;
            }
        }
        {
            std::lock_guard lock(mu_);
            writing_ = false;
        }
        post([self = shared_from_this(), done = std::move(batch.done), status] {
            if (!self->released_) {
                done(status);
            }
        });
    }

    base::Status sendMessage(std::string_view message, const Batch& batch) {
        DWORD code = NO_ERROR;
        bool expired = false;
        bool goodbyeExpired = false;
        {
            std::lock_guard sending(frames_.mu);
            std::size_t offset = 0;
            do {
                if (frames_.socket == nullptr || isClosed()) {
                    return base::Error{closedText()};
                }
                const Clock::time_point goodbyeUntil = this->goodbyeUntil();
                const auto until = std::min(batch.until, goodbyeUntil);
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                if (left.count() <= 0) {
                    expired = true;
                    goodbyeExpired = goodbyeUntil < batch.until;
                    break;
                }
                frames_.limit(left);
                const std::size_t length = std::min(kWebSocketFrameBytes, message.size() - offset);
                const bool last = offset + length == message.size();
                code = WinHttpWebSocketSend(frames_.socket,
                                            last ? WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE
                                                 : WINHTTP_WEB_SOCKET_UTF8_FRAGMENT_BUFFER_TYPE,
                                            const_cast<char*>(message.data() + offset), static_cast<DWORD>(length));
                offset += length;
            } while (code == NO_ERROR && offset < message.size());
        }
        if (!expired && code != NO_ERROR && isClosed()) {
            return base::Error{closedText()}; // ended meanwhile, by its owner or the peer
        }
        if (goodbyeExpired || ((code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) && Clock::now() < batch.until &&
                               goodbyeUntil() <= Clock::now())) {
            // An orderly close's deadline came first: the peer that does not
            // read holds the connection no longer.
            end(closedText(), false);
            return base::Error{closedText()};
        }
        if (expired || code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
            const std::string text = "write: i/o timeout after " + secondsText(batch.deadline);
            {
                std::lock_guard lock(mu_);
                if (lost_.empty() && !closed_) {
                    lost_ = text;
                }
                endLocked(text, true);
            }
            return base::Error{text};
        }
        if (code != NO_ERROR) {
            end(describeWinHttpError(code), true);
            return base::Error{describeWinHttpError(code)};
        }
        return base::Status::success();
    }

    // The close frame follows the batch written before it; the connection
    // then waits for the peer's answer until the goodbye's deadline.
    void sayGoodbye(std::uint16_t code, Clock::time_point until) {
        DWORD sent = ERROR_INVALID_HANDLE;
        {
            std::lock_guard sending(frames_.mu);
            if (frames_.socket != nullptr && !isClosed()) {
                frames_.limit(std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                                       std::chrono::milliseconds(1)));
                sent = WinHttpWebSocketShutdown(frames_.socket, code, nullptr, 0);
            }
        }
        std::lock_guard lock(mu_);
        goodbyeSent_ = true;
        if (sent != NO_ERROR) {
            endLocked(closedTextLocked(), false);
        }
    }

    // The pump's task: receives message after message and hands each to the
    // owner, waiting until it has been handed before receiving the next, so
    // that a slow owner holds the backend back rather than filling memory.
    void pump() {
        for (;;) {
            std::optional<std::string> message;
            try {
                message = receive();
            } catch (const std::exception& e) {
                // A message too large for memory: the connection cannot go on
                // mid-message.
                end(std::string("websocket: read: ") + e.what(), true);
            }
            if (!message) {
                return;
            }
            std::unique_lock lock(mu_);
            if (closed_) {
                return;
            }
            handed_ = false;
            post([self = shared_from_this(), message = std::move(*message)]() mutable {
                if (!self->ended_ && !self->released_) {
                    self->onMessage_(std::move(message));
                }
                std::lock_guard handed(self->mu_);
                self->handed_ = true;
                self->changed_.notify_all();
            });
            changed_.wait(lock, [&] { return handed_ || closed_; });
        }
    }

    // One whole message, or nothing once the connection has ended (and why
    // has gone to end()).
    std::optional<std::string> receive() {
        std::string message;
        std::string buffer(kWebSocketFrameBytes, '\0');
        for (;;) {
            if (isClosed()) {
                return std::nullopt;
            }
            DWORD got = 0;
            WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
            const DWORD code =
                WinHttpWebSocketReceive(socket_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, &type);
            if (code != NO_ERROR) {
                receiveFailed(code);
                return std::nullopt;
            }
            noteFrame();
            if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
                closeReceived();
                return std::nullopt;
            }
            if (failNextRead_.exchange(false)) {
                throw std::bad_alloc();
            }
            if (got > maxMessageBytes_ - std::min(message.size(), maxMessageBytes_)) {
                // Refused before it can fill memory; the rest of it cannot be
                // skipped, so the connection ends here.
                sendCloseFrame(WINHTTP_WEB_SOCKET_MESSAGE_TOO_BIG_CLOSE_STATUS);
                end("websocket: read limit exceeded", false);
                return std::nullopt;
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

    void receiveFailed(DWORD code) {
        std::lock_guard lock(mu_);
        if (goingAway_) {
            // Our close frame has gone (Wine wakes a pending receive with
            // it): nothing more is wanted from the connection.
            endLocked(closedTextLocked(), false);
        } else if (code == WSAETIMEDOUT || code == ERROR_WINHTTP_TIMEOUT) {
            // Receives have no time-out of their own: the system gave up on
            // data the backend's host never acknowledged.
            endLocked("connection lost: no acknowledgement from the backend within the system's retransmission limit",
                      false);
        } else {
            endLocked("websocket: close 1006 (abnormal closure): " + describeWinHttpError(code), false);
        }
    }

    // The peer's close frame: the answer to our own, or one to answer with
    // the same status (a frame without one by one without one: the "empty"
    // status sends no body).
    void closeReceived() {
        USHORT status = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS;
        char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
        DWORD reasonLength = 0;
        WinHttpWebSocketQueryCloseStatus(socket_, &status, reason, sizeof(reason), &reasonLength);
        if (status == 0) {
            status = WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS; // Wine's way of saying there was none
        }
        {
            std::lock_guard lock(mu_);
            if (goingAway_) {
                endLocked(kClosed, false); // our close frame went first: the handshake is complete
                return;
            }
        }
        {
            std::lock_guard sending(frames_.mu);
            if (frames_.socket != nullptr && !isClosed()) {
                frames_.limit(kCloseFrameSendLimit);
                if (WinHttpWebSocketClose(frames_.socket, status, nullptr, 0) != NO_ERROR) {
                    WinHttpWebSocketShutdown(frames_.socket, status, nullptr, 0);
                }
            }
        }
        end(describeClose(status, std::string(reason, reasonLength)), false);
    }

    void sendCloseFrame(USHORT status) {
        std::lock_guard sending(frames_.mu);
        if (frames_.socket != nullptr && !isClosed()) {
            frames_.limit(kCloseFrameSendLimit);
            WinHttpWebSocketShutdown(frames_.socket, status, nullptr, 0);
        }
    }

    // Each frame shows the backend alive to the owner, on the executor.
    void noteFrame() {
        if (onFrame_) {
            post([self = shared_from_this()] {
                if (!self->ended_ && !self->released_) {
                    self->onFrame_();
                }
            });
        }
    }

    const ConnectionExecutor executor_;
    std::mutex postMu_;
    std::optional<ConnectionExecutor> tracked_; // under postMu_
    FrameSender frames_;
    const HINTERNET socket_; // the pump's copy; closed by the sender, once
    const std::size_t maxMessageBytes_;
    const std::function<void()> onFrame_;
    std::atomic<bool> failNextRead_{false};
    std::atomic<bool> released_{false};
    std::atomic<bool> ended_{false}; // the end handler has run: nothing follows it

    std::mutex mu_; // taken after frames_.mu where both are, never before
    std::condition_variable changed_;
    WebSocketConnection::MessageHandler onMessage_;
    WebSocketConnection::EndHandler onEnd_;
    bool closed_ = false;
    bool wakeReceive_ = false;
    std::string endWhy_;
    std::string lost_; // why writes fail, where a limit of ours ended the connection
    std::optional<Batch> batch_;
    bool writing_ = false;
    bool goingAway_ = false;
    bool goodbyeSent_ = false;
    std::optional<std::uint16_t> goodbyeCode_;
    std::optional<Clock::time_point> goodbyeUntil_;
    bool handed_ = true;
};

// The connection as its owner holds it: the last owner ends it.
class WinHttpSocket final : public WebSocketConnection {
public:
    explicit WinHttpSocket(std::shared_ptr<WinHttpConnection> connection) : connection_(std::move(connection)) {}
    ~WinHttpSocket() override { connection_->release(); }

    void start(MessageHandler onMessage, EndHandler onEnd) override {
        connection_->start(std::move(onMessage), std::move(onEnd));
    }
    void write(std::vector<std::string> messages, std::chrono::milliseconds deadline, WriteDone done) override {
        connection_->write(std::move(messages), deadline, std::move(done));
    }
    void ping() override {}
    void close() override { connection_->close(); }
    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) override {
        connection_->closeGracefully(code, deadline);
    }
    WinHttpConnection& connection() { return *connection_; }

private:
    std::shared_ptr<WinHttpConnection> connection_;
};

} // namespace

base::Result<std::shared_ptr<WebSocketConnection>> dialWebSocket(ConnectionExecutor executor, const std::string& url,
                                                                 const WebSocketDialOptions& options) {
    auto dialed = dialWinHttpWebSocket(url, options);
    if (!dialed) {
        return base::Error{dialed.error()};
    }
    auto connected = std::make_shared<WinHttpConnection>(std::move(executor), dialed.value(), options);
    try {
        connected->launch();
    } catch (const std::system_error& e) {
        return base::Error{std::string("websocket: ") + e.what()}; // the handles go with the connection
    }
    return std::shared_ptr<WebSocketConnection>(std::make_shared<WinHttpSocket>(std::move(connected)));
}

void failNextIoForTest(WebSocketConnection& connection, const std::string& what) {
    (void)what; // the read fails as allocation fails, with std::bad_alloc
    if (auto* winhttp = dynamic_cast<WinHttpSocket*>(&connection)) {
        winhttp->connection().failNextRead();
    }
}

} // namespace kestrune::web
