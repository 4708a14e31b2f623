#pragma once

// The Linux WebSocket connection once dialed: one Beast stream on a strand
// of the executor it was dialed with, its read a pending operation, its
// bounds timers. Longer than most files on purpose: BeastConnection is a
// single state machine (reads, batched writes, pings, the goodbye, the
// liveness bounds) whose members only its strand touches, and its parts are
// safe only together; split across files they would be harder to check, not
// easier. Only websocket_linux.cpp, which dials it, includes this.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.h"
#include "web/beast_stream_linux.h"
#include "web/coalescing_stream_linux.h"
#include "web/websocket.h"

namespace kestrune::web::beastio {

namespace websocket = beast::websocket;

// Larger messages of a batch are framed through the I/O loop, a frame at a
// time, rather than in one go on it.
inline constexpr std::size_t kSyncFrameLimit = 64 * 1024;

inline std::string describeClose(const websocket::close_reason& reason) {
    std::string text = "websocket: close " + std::to_string(reason.code);
    switch (reason.code) {
    case websocket::close_code::normal:
        text += " (normal)";
        break;
    case websocket::close_code::going_away:
        text += " (going away)";
        break;
    case websocket::close_code::protocol_error:
        text += " (protocol error)";
        break;
    case websocket::close_code::none:
        text = "websocket: close 1005 (no status)";
        break;
    default:
        break;
    }
    if (!reason.reason.empty()) {
        text += ": " + std::string(reason.reason.data(), reason.reason.size());
    }
    return text;
}

// "75 s", "1.5 s": a bound as the log names it.
inline std::string secondsText(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text + " s";
}

// How the connection watches its backend (see WebSocketDialOptions).
struct Liveness {
    std::chrono::milliseconds unacknowledged{0};
    std::chrono::milliseconds silence{0};
    std::function<void()> onFrame;
};

using Strand = asio::strand<asio::any_io_executor>;

// What tests reach through failNextIoForTest, whatever the stream below.
class IoLoopConnection : public WebSocketConnection {
public:
    virtual void throwOnIoThread(std::string what) = 0;
};

// The state of one connection, from dial to the last of its handlers. Every
// member is touched only on the strand (the dial's steps run there too), so
// there is no lock: the handlers of its operations hold it alive, and the
// handle that the caller holds (ConnectionHandle) ends it when it goes.
template <class Next>
class BeastConnection final : public std::enable_shared_from_this<BeastConnection<Next>> {
public:
    using Stream = websocket::stream<CoalescingStream<Next>>;

    BeastConnection(Strand strand, std::unique_ptr<ssl::context> tls, Liveness liveness)
        : strand_(std::move(strand)), tls_(std::move(tls)), liveness_(std::move(liveness)), goodbyeTimer_(strand_),
          silenceTimer_(strand_), writeTimer_(strand_) {
        if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
            ws_.emplace(strand_);
        } else {
            ws_.emplace(strand_, *tls_);
        }
        // A close frame without a status is answered by one without a
        // status, where the stream itself would answer 1000. When this runs
        // the stream is about to write its answer, unless it sent a close
        // frame of its own first.
        auto* ws = &*ws_;
        ws->control_callback([ws](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close && ws->is_open() &&
                ws->reason().code == websocket::close_code::none) {
                ws->next_layer().sendNextCloseWithoutStatus();
            }
        });
        ws->next_layer().onReceived([this] {
            lastReceived_ = std::chrono::steady_clock::now();
            if (liveness_.onFrame) {
                liveness_.onFrame();
            }
        });
    }

    Stream& stream() { return *ws_; }
    beast::tcp_stream& lowest() { return beast::get_lowest_layer(*ws_); }

    void start(WebSocketConnection::MessageHandler onMessage, WebSocketConnection::EndHandler onEnd) {
        auto handlers =
            std::make_shared<std::pair<WebSocketConnection::MessageHandler, WebSocketConnection::EndHandler>>(
                std::move(onMessage), std::move(onEnd));
        auto begin = [this, handlers] { startOnStrand(std::move(handlers->first), std::move(handlers->second)); };
        asio::dispatch(strand_, guarded(std::move(begin)));
    }

    void write(std::vector<std::string> messages, std::chrono::milliseconds deadline,
               WebSocketConnection::WriteDone done) {
        auto op = std::make_shared<WriteOp>();
        op->data = std::move(messages);
        op->done = std::move(done);
        op->deadline = deadline;
        asio::dispatch(strand_, guarded([this, op] { writeOnStrand(op); }));
    }

    void ping() {
        asio::dispatch(strand_, guarded([this] { pingOnStrand(); }));
    }

    void close() {
        asio::post(strand_, guarded([this] {
                       if (goodbye_) {
                           return; // left to finish by its own deadline
                       }
                       closed_ = true;
                       endTransport();
                   }));
    }

    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) {
        asio::post(strand_, guarded([this, code, deadline] { closeGracefullyOnStrand(code, deadline); }));
    }

    void throwOnIoThread(std::string what) {
        asio::post(strand_, guarded([what = std::move(what)]() -> void { throw std::runtime_error(what); }));
    }

    // Once the dial has failed or the handle has gone: whatever still runs
    // ends promptly, and no handler of the caller's is called again. An
    // orderly close under way is left to finish by its deadline.
    void abandon() {
        asio::post(strand_, guarded([this] {
                       onMessage_ = nullptr;
                       onEnd_ = nullptr;
                       if (goodbye_) {
                           return;
                       }
                       closed_ = true;
                       endTransport();
                   }));
    }

private:
    static constexpr const char* kFailedText = "websocket: connection ended by a failure of its I/O";

    struct WriteOp {
        std::vector<std::string> data;
        WebSocketConnection::WriteDone done;
        std::chrono::milliseconds deadline{0};
        std::size_t next = 0;
        bool held = false;
        bool timedOut = false;
    };

    // Every handler runs through this: one that throws leaves the stream in
    // a state nothing can safely continue from, so the connection ends
    // there, and the exception never reaches the executor's threads.
    template <class F>
    auto guarded(F f) {
        return [self = this->shared_from_this(), f = std::move(f)](auto&&... args) mutable {
            try {
                f(std::forward<decltype(args)>(args)...);
            } catch (const std::exception& e) {
                self->fail(e.what());
            } catch (...) {
                self->fail("unknown exception");
            }
        };
    }

    void fail(const std::string& what) {
        if (!failed_) {
            failed_ = true;
            base::logLine("websocket: connection I/O failed: " + what);
        }
        closed_ = true;
        endTransport();
    }

    void startOnStrand(WebSocketConnection::MessageHandler onMessage, WebSocketConnection::EndHandler onEnd) {
        if (started_) {
            return;
        }
        started_ = true;
        onMessage_ = std::move(onMessage);
        onEnd_ = std::move(onEnd);
        watchSilence();
        readNext();
    }

    void writeOnStrand(const std::shared_ptr<WriteOp>& op) {
        if (failed_ || ended_ || closed_) {
            // Nothing may follow a close frame, and after close() the
            // write would fail anyway.
            complete(op, failed_ ? base::Status(base::Error{kFailedText}) : unwritable());
            return;
        }
        if (current_) {
            complete(op, base::Error{"websocket: a write is already under way"});
            return;
        }
        if (op->data.empty()) {
            complete(op, base::Status::success());
            return;
        }
        current_ = op;
        writeTimer_.expires_after(op->deadline);
        writeTimer_.async_wait(guarded([this, op](error_code ec) {
            if (ec || current_ != op) {
                return;
            }
            // The transport stalled: the connection ends here, so that a
            // backend that stopped reading cannot hold the writer.
            op->timedOut = true;
            if (lost_.empty()) {
                lost_ = timedOutText(op->deadline);
            }
            endTransport();
        }));
        startWrite(op);
    }

    void pingOnStrand() {
        // One ping at a time: a backend that has not answered the last
        // one is not asked twice, and the silence bound judges it.
        if (goodbye_ || pinging_ || ended_ || closed_) {
            return;
        }
        pinging_ = true;
        ws_->async_ping({}, guarded([this](error_code) {
                            pinging_ = false;
                            if (!writing_) {
                                sendGoodbye();
                            }
                        }));
    }

    void closeGracefullyOnStrand(std::uint16_t code, std::chrono::milliseconds deadline) {
        if (closed_ || goodbye_ || ended_) {
            return;
        }
        closed_ = true;
        goodbye_ = true;
        goodbyeTimer_.expires_after(deadline);
        goodbyeTimer_.async_wait(guarded([this](error_code ec) {
            if (!ec) {
                endTransport();
            }
        }));
        goodbyeCode_ = code;
        if (!writing_ && !pinging_) {
            sendGoodbye();
        }
    }

    // The socket goes, and whatever waits on it ends.
    void endTransport() {
        if (ended_) {
            return;
        }
        ended_ = true;
        goodbyeTimer_.cancel();
        silenceTimer_.cancel();
        auto& socket = lowest().socket();
        if (socket.is_open()) {
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
        }
        lowest().close();
    }

    std::string unacknowledgedText() const {
        return "connection lost: no acknowledgement from the backend for " + secondsText(liveness_.unacknowledged);
    }
    static std::string timedOutText(std::chrono::milliseconds deadline) {
        return "write: i/o timeout after " + secondsText(deadline);
    }

    base::Status unwritable() const {
        if (!lost_.empty()) {
            return base::Error{lost_};
        }
        return base::Error{"use of closed network connection"};
    }

    void readNext() {
        ws_->async_read(readBuffer_, guarded([this](error_code ec, std::size_t) {
                            if (ec) {
                                endRead(ec);
                                return;
                            }
                            std::string message = beast::buffers_to_string(readBuffer_.data());
                            readBuffer_.consume(readBuffer_.size());
                            // A list of assignments can be megabytes; the
                            // buffer would keep that much for the
                            // connection's life, so a large one is given back.
                            if (readBuffer_.capacity() > kKeptReadBuffer) {
                                readBuffer_.shrink_to_fit();
                            }
                            if (onMessage_) {
                                onMessage_(std::move(message));
                            }
                            readNext();
                        }));
    }

    // The read has failed: the connection is over, and the end handler
    // hears why, once.
    void endRead(const error_code& ec) {
        std::string why = endText(ec);
        endTransport();
        writeTimer_.cancel();
        if (auto onEnd = std::exchange(onEnd_, nullptr)) {
            onMessage_ = nullptr;
            onEnd(base::Error{std::move(why)});
        }
    }

    std::string endText(const error_code& ec) const {
        if (failed_) {
            return kFailedText;
        }
        if (ec == websocket::error::closed) {
            return describeClose(ws_->reason());
        }
        if (!lost_.empty()) {
            return lost_;
        }
        if (ec == asio::error::timed_out && liveness_.unacknowledged.count() > 0) {
            return unacknowledgedText();
        }
        if (closed_ && (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)) {
            return "use of closed network connection";
        }
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) {
            return "websocket: close 1006 (abnormal closure): unexpected EOF";
        }
        return describe(ec);
    }

    // The silence bound runs from the start on: nothing reads the
    // connection before, and the hello may take longer than the bound to
    // gather.
    void watchSilence() {
        if (liveness_.silence.count() <= 0 || ended_) {
            return;
        }
        lastReceived_ = std::chrono::steady_clock::now();
        waitForSilenceUntil(lastReceived_ + liveness_.silence);
    }

    // The timer is set once per bound, not once per arrival: when it
    // fires, it only looks at when the last bytes came.
    void waitForSilenceUntil(std::chrono::steady_clock::time_point due) {
        silenceTimer_.expires_at(due);
        silenceTimer_.async_wait(guarded([this](error_code ec) {
            if (ec || ended_) {
                return;
            }
            const auto silentUntil = lastReceived_ + liveness_.silence;
            if (std::chrono::steady_clock::now() < silentUntil) {
                waitForSilenceUntil(silentUntil);
                return;
            }
            if (lost_.empty()) {
                lost_ = "connection lost: no frame from the backend for " + secondsText(liveness_.silence);
            }
            endTransport();
        }));
    }

    // Once no write of messages is under way: the close frame never lands
    // inside a message's fragments or a batch.
    void sendGoodbye() {
        if (pinging_ || ended_) {
            return; // the ping's end sends it
        }
        const auto code = std::exchange(goodbyeCode_, std::nullopt);
        if (!code) {
            return;
        }
        ws_->async_close(websocket::close_reason(*code), guarded([this](error_code) { endTransport(); }));
    }

    void startWrite(const std::shared_ptr<WriteOp>& op) {
        writing_ = true;
        auto& ws = *ws_;
        auto& layer = ws.next_layer();
        ws.text(true);
        // Several messages leave in one write once the last is framed.
        op->held = op->data.size() > 1;
        if (!op->held) {
            writeNext(op);
            return;
        }
        layer.hold();
        if (!layer.holdsEveryWrite()) {
            // A control frame is still on its way out: the messages
            // queue behind it, one at a time.
            writeNext(op);
            return;
        }
        // Every frame is only copied, so small messages are framed here in
        // one go rather than through the I/O loop once per message.
        error_code ec;
        while (op->next < op->data.size()) {
            const auto& message = op->data[op->next];
            if (message.size() > kSyncFrameLimit || layer.sendingHeld()) {
                break;
            }
            ws.write(asio::buffer(message), ec);
            if (ec) {
                break;
            }
            ++op->next;
        }
        if (!ec && op->next < op->data.size()) {
            // A large batch: the rest goes through the I/O loop, so that
            // held bytes leave while it is framed and a close gets through.
            writeNext(op);
            return;
        }
        layer.release(guarded([this, op, ec](error_code sent) { finish(op, ec ? ec : sent); }));
    }

    // Writes the op's messages one after another; an orderly close that has
    // begun meanwhile ends the batch.
    void writeNext(const std::shared_ptr<WriteOp>& op) {
        ws_->async_write(asio::buffer(op->data[op->next]), guarded([this, op](error_code ec, std::size_t) {
                             if (!ec && goodbyeCode_) {
                                 ec = asio::error::operation_aborted;
                             }
                             if (!ec && ++op->next < op->data.size()) {
                                 writeNext(op);
                                 return;
                             }
                             if (op->held) {
                                 // What was framed before a failure still goes out.
                                 ws_->next_layer().release(
                                     guarded([this, op, ec](error_code sent) { finish(op, ec ? ec : sent); }));
                                 return;
                             }
                             finish(op, ec);
                         }));
    }

    void finish(const std::shared_ptr<WriteOp>& op, error_code ec) {
        writing_ = false;
        current_.reset();
        writeTimer_.cancel();
        base::Status status = base::Status::success();
        if (op->timedOut) {
            status = base::Error{timedOutText(op->deadline)};
        } else if (ec) {
            if (!lost_.empty()) {
                status = base::Error{lost_};
            } else if (failed_) {
                status = base::Error{kFailedText};
            } else if (closed_) {
                status = base::Error{"use of closed network connection"};
            } else if (ec == asio::error::timed_out && liveness_.unacknowledged.count() > 0) {
                status = base::Error{unacknowledgedText()};
            } else {
                status = base::Error{describe(ec)};
            }
            // A write that failed leaves a stream nothing can follow on.
            endTransport();
        }
        sendGoodbye();
        complete(op, std::move(status));
    }

    // The write's handler runs after whatever runs now, never inside it.
    void complete(const std::shared_ptr<WriteOp>& op, base::Status status) {
        if (!op->done) {
            return;
        }
        asio::post(strand_, guarded([done = std::move(op->done), status = std::move(status)]() mutable {
                       done(std::move(status));
                   }));
    }

    Strand strand_;
    std::unique_ptr<ssl::context> tls_; // before the stream, which refers to it
    std::optional<Stream> ws_;
    const Liveness liveness_;
    // What the read buffer may keep between messages: heartbeat answers and
    // patches fit, whole lists are given back.
    static constexpr std::size_t kKeptReadBuffer = 64 * 1024;
    beast::flat_buffer readBuffer_;
    WebSocketConnection::MessageHandler onMessage_;
    WebSocketConnection::EndHandler onEnd_;
    bool started_ = false;
    // An orderly close's deadline, the code it waits to send while a write
    // is under way, and whether one is.
    asio::steady_timer goodbyeTimer_;
    std::optional<std::uint16_t> goodbyeCode_;
    bool goodbye_ = false;
    bool writing_ = false;
    bool pinging_ = false;
    // The silence bound's timer and the last arrival.
    asio::steady_timer silenceTimer_;
    std::chrono::steady_clock::time_point lastReceived_{};
    // The write under way and its deadline.
    asio::steady_timer writeTimer_;
    std::shared_ptr<WriteOp> current_;
    bool ended_ = false;  // the socket is gone
    bool closed_ = false; // no more application I/O: close() or an orderly close began
    bool failed_ = false; // a handler threw; the connection is over
    // Why the connection ended itself (a liveness bound, a write past its
    // deadline), which the end and every later write name.
    std::string lost_;
};

// What the caller holds: dropping it ends the connection, whose state lives
// on only until its last handler has run.
template <class Next>
class ConnectionHandle final : public IoLoopConnection {
public:
    explicit ConnectionHandle(std::shared_ptr<BeastConnection<Next>> connection) : c_(std::move(connection)) {}
    ~ConnectionHandle() override { c_->abandon(); }

    void start(MessageHandler onMessage, EndHandler onEnd) override {
        c_->start(std::move(onMessage), std::move(onEnd));
    }
    void write(std::vector<std::string> messages, std::chrono::milliseconds deadline, WriteDone done) override {
        c_->write(std::move(messages), deadline, std::move(done));
    }
    void ping() override { c_->ping(); }
    void close() override { c_->close(); }
    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) override {
        c_->closeGracefully(code, deadline);
    }
    void throwOnIoThread(std::string what) override { c_->throwOnIoThread(std::move(what)); }

private:
    std::shared_ptr<BeastConnection<Next>> c_;
};

} // namespace kestrune::web::beastio
