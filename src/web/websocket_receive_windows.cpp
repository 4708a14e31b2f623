#include <winsock2.h>

#include "web/websocket_connection_windows.h"

#include <algorithm>
#include <new>

#include "web/winhttp_error_windows.h"

namespace kestrune::web {

// The pump's task: receives message after message and hands each to the
// owner, waiting until it has been handed before receiving the next, so
// that a slow owner holds the backend back rather than filling memory.
void WinHttpConnection::pump() {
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
std::optional<std::string> WinHttpConnection::receive() {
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

void WinHttpConnection::receiveFailed(DWORD code) {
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
void WinHttpConnection::closeReceived() {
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
            endLocked(kClosedConnection, false); // our close frame went first: the handshake is complete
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

void WinHttpConnection::sendCloseFrame(USHORT status) {
    std::lock_guard sending(frames_.mu);
    if (frames_.socket != nullptr && !isClosed()) {
        frames_.limit(kCloseFrameSendLimit);
        WinHttpWebSocketShutdown(frames_.socket, status, nullptr, 0);
    }
}

// Each frame shows the backend alive to the owner, on the executor.
void WinHttpConnection::noteFrame() {
    if (onFrame_) {
        post([self = shared_from_this()] {
            if (!self->ended_ && !self->released_) {
                self->onFrame_();
            }
        });
    }
}

} // namespace kestrune::web
