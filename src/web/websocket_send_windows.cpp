#include <winsock2.h>

#include "web/websocket_connection_windows.h"

#include <algorithm>

#include "web/winhttp_error_windows.h"

namespace kestrune::web {

// The sender's task: batches in order, then the goodbye, then, once the
// connection is over, the close frame that wakes the pump and the
// handles. The sender is the last to post to the executor.
void WinHttpConnection::sendLoop() {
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
    std::optional<Batch> unsent;
    {
        std::lock_guard lock(mu_);
        unsent.swap(batch_); // a batch the end overtook fails like the writes after it
        writing_ = false;
    }
    if (unsent) {
        post([self = shared_from_this(), done = std::move(unsent->done), why = closedText()] {
            if (!self->released_) {
                done(base::Error{why});
            }
        });
    }
    // The end and the last write's outcome are posted: the owner's executor
    // need not wait for the close frame and the handles, which a peer that
    // does not read can hold for the close frame's limit.
    lifeline_->untrack();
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
}

void WinHttpConnection::runBatch(Batch& batch) {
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

base::Status WinHttpConnection::sendMessage(std::string_view message, const Batch& batch) {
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
void WinHttpConnection::sayGoodbye(std::uint16_t code, Clock::time_point until) {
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

} // namespace kestrune::web
