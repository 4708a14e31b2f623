#include "web/websocket.h"

#include <system_error>
#include <thread>

#include "web/websocket_connection_windows.h"

namespace kestrune::web {

WinHttpConnection::WinHttpConnection(ConnectionExecutor executor, const DialedWinHttp& handles,
                                     const WebSocketDialOptions& options)
    : lifeline_(lifelineTo(executor)), socket_(handles.socket), maxMessageBytes_(options.maxMessageBytes),
      onFrame_(options.onFrame) {
    frames_.socket = handles.socket;
    frames_.request = handles.request;
    frames_.connection = handles.connection;
    frames_.session = handles.session;
}

void WinHttpConnection::launch() {
    std::thread([self = shared_from_this()] { self->sendLoop(); }).detach();
}

void WinHttpConnection::start(WebSocketConnection::MessageHandler onMessage, WebSocketConnection::EndHandler onEnd) {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(onMessage);
    onEnd_ = std::move(onEnd);
    if (closed_) {
        post([self = shared_from_this(), why = endWhy_] { self->deliverEnd(why); });
        return;
    }
    try {
        std::thread([self = shared_from_this()] { self->pump(); }).detach();
    } catch (const std::system_error& e) {
        endLocked(std::string("websocket: ") + e.what(), true);
    }
}

void WinHttpConnection::write(std::vector<std::string> messages, std::chrono::milliseconds deadline,
                              WebSocketConnection::WriteDone done) {
    std::lock_guard lock(mu_);
    if (closed_ || goingAway_ || batch_ || writing_) {
        const std::string why = closed_ || goingAway_ ? closedTextLocked() : "write: another write is under way";
        post([self = shared_from_this(), done = std::move(done), why] {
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

void WinHttpConnection::close() {
    std::lock_guard lock(mu_);
    if (!goingAway_) {
        endLocked(closedTextLocked(), true);
    }
}

void WinHttpConnection::closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) {
    std::lock_guard lock(mu_);
    if (goingAway_ || closed_) {
        return;
    }
    goingAway_ = true;
    goodbyeCode_ = code;
    goodbyeUntil_ = Clock::now() + deadline;
    changed_.notify_all();
}

void WinHttpConnection::release() {
    released_ = true;
    close();
}

void WinHttpConnection::end(std::string why, bool wakeReceive) {
    std::lock_guard lock(mu_);
    endLocked(std::move(why), wakeReceive);
}

void WinHttpConnection::endLocked(std::string why, bool wakeReceive) {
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

void WinHttpConnection::deliverEnd(const std::string& why) {
    if (!ended_.exchange(true) && !released_) {
        onEnd_(base::Error{why});
    }
}

std::string WinHttpConnection::closedTextLocked() const {
    return lost_.empty() ? std::string(kClosedConnection) : lost_;
}

std::string WinHttpConnection::closedText() {
    std::lock_guard lock(mu_);
    return closedTextLocked();
}

WinHttpConnection::Clock::time_point WinHttpConnection::goodbyeUntil() {
    std::lock_guard lock(mu_);
    return goodbyeUntil_.value_or(Clock::time_point::max());
}

bool WinHttpConnection::isClosed() {
    std::lock_guard lock(mu_);
    return closed_;
}

namespace {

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
