// The Linux WebSocket connection: one Beast stream served by one I/O thread.
// Longer than most files on purpose: BeastConnection is a single state
// machine (reads, batched writes, pings, the goodbye, the liveness bounds)
// whose members only its I/O thread touches, and its parts are safe only
// together; split across files they would be harder to check, not easier.

#include "web/websocket.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "web/beast_stream_linux.h"
#include "web/coalescing_stream_linux.h"
#include "base/log.h"
#include "web/websocket_target.h"

namespace kestrune::web {
namespace {

using namespace beastio;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::size_t kFrameBytes = 4096;
// Larger messages of a batch are framed through the I/O loop, a frame at a
// time, rather than in one go on it.
constexpr std::size_t kSyncFrameLimit = 64 * 1024;

using Target = WebSocketTarget;

std::string describeClose(const websocket::close_reason& reason) {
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
std::string secondsText(std::chrono::milliseconds bound) {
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

// The state of one connection, from dial to destruction. The io_context is
// declared first so that it outlives everything that refers to it.
template <class Next>
struct Session {
    asio::io_context ioc;
    std::unique_ptr<ssl::context> tls;
    std::optional<websocket::stream<CoalescingStream<Next>>> ws;
    std::optional<Dial> dial; // kept: a stop posted during the dial may still run later

    void abortNow() { dial->abortNow(); }
};

// What tests reach through failNextIoForTest, whatever the stream below.
class IoLoopConnection : public WebSocketConnection {
public:
    virtual void throwOnIoThread(std::string what) = 0;
};

template <class Next>
class BeastConnection final : public IoLoopConnection {
public:
    BeastConnection(std::unique_ptr<Session<Next>> session, Liveness liveness)
        : s_(std::move(session)), liveness_(std::move(liveness)), work_(asio::make_work_guard(s_->ioc)),
          goodbyeTimer_(s_->ioc), silenceTimer_(s_->ioc) {
        // A close frame without a status is answered by one without a
        // status, where the stream itself would answer 1000. When this runs
        // the stream is about to write its answer, unless it sent a close
        // frame of its own first.
        auto* ws = &*s_->ws;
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
        s_->ioc.restart();
        thread_ = std::thread([this] { serve(); });
    }

    ~BeastConnection() override {
        close();
        work_.reset();
        thread_.join();
    }

    base::Result<std::string> read() override {
        struct ReadOp {
            beast::flat_buffer buffer;
            error_code ec;
            std::string closeText;
            bool done = false;
        };
        auto op = std::make_shared<ReadOp>();
        {
            std::lock_guard lock(mu_);
            if (failed_) {
                return base::Error{kFailedText};
            }
        }
        asio::post(s_->ioc, [this, op] {
            watchSilence();
            s_->ws->async_read(op->buffer, [this, op](error_code ec, std::size_t) {
                std::lock_guard lock(mu_);
                op->ec = ec;
                if (ec == websocket::error::closed) {
                    op->closeText = describeClose(s_->ws->reason());
                }
                op->done = true;
                readDone_.notify_all();
            });
        });
        std::unique_lock lock(mu_);
        readDone_.wait(lock, [&] { return op->done || failed_; });
        if (!op->done) {
            return base::Error{kFailedText};
        }
        if (op->ec) {
            if (!op->closeText.empty()) {
                return base::Error{op->closeText};
            }
            if (!lost_.empty()) {
                return base::Error{lost_};
            }
            if (op->ec == asio::error::timed_out && liveness_.unacknowledged.count() > 0) {
                return base::Error{unacknowledgedText()};
            }
            if (closed_ && (op->ec == asio::error::operation_aborted || op->ec == asio::error::bad_descriptor)) {
                return base::Error{"use of closed network connection"};
            }
            if (op->ec == asio::error::eof || op->ec == ssl::error::stream_truncated ||
                op->ec == asio::error::connection_reset) {
                return base::Error{"websocket: close 1006 (abnormal closure): unexpected EOF"};
            }
            return base::Error{describe(op->ec)};
        }
        return beast::buffers_to_string(op->buffer.data());
    }

    base::Status writeText(std::string_view message, std::chrono::milliseconds deadline) override {
        std::vector<std::string> one;
        one.emplace_back(message);
        return writeTexts(std::move(one), deadline);
    }

    base::Status writeTexts(std::vector<std::string> messages, std::chrono::milliseconds deadline) override {
        if (messages.empty()) {
            return base::Status::success();
        }
        auto op = std::make_shared<WriteOp>();
        op->data = std::move(messages);
        {
            std::lock_guard lock(mu_);
            if (failed_) {
                return base::Error{kFailedText};
            }
            if (closed_) {
                // Nothing may follow a close frame, and after close() the
                // write would fail anyway.
                return base::Error{"use of closed network connection"};
            }
        }
        asio::post(s_->ioc, [this, op] { startWrite(op); });
        std::unique_lock lock(mu_);
        if (!writeDone_.wait_for(lock, deadline, [&] { return op->done || failed_; })) {
            const std::string timedOut = "write: i/o timeout after " + secondsText(deadline);
            if (lost_.empty() && !closed_) {
                lost_ = timedOut;
            }
            lock.unlock();
            close();
            lock.lock();
            // The write ends promptly once the socket is gone (or, during an
            // orderly close, at its deadline); waiting for it keeps a later
            // write from overlapping this one.
            writeDone_.wait(lock, [&] { return op->done || failed_; });
            return base::Error{timedOut};
        }
        if (!op->done) {
            return base::Error{kFailedText};
        }
        if (op->ec) {
            if (!lost_.empty()) {
                return base::Error{lost_};
            }
            if (closed_) {
                return base::Error{"use of closed network connection"};
            }
            if (op->ec == asio::error::timed_out && liveness_.unacknowledged.count() > 0) {
                return base::Error{unacknowledgedText()};
            }
            return base::Error{describe(op->ec)};
        }
        return base::Status::success();
    }

    base::Status ping(std::chrono::milliseconds) override {
        {
            std::lock_guard lock(mu_);
            if (failed_) {
                return base::Error{kFailedText};
            }
            if (closed_) {
                return base::Error{"use of closed network connection"};
            }
        }
        asio::post(s_->ioc, [this] {
            // One ping at a time: a backend that has not answered the last
            // one is not asked twice, and the silence bound judges it.
            if (goodbye_ || pinging_ || ended_) {
                return;
            }
            pinging_ = true;
            s_->ws->async_ping({}, [this](error_code) {
                pinging_ = false;
                if (!writing_) {
                    sendGoodbye();
                }
            });
        });
        return base::Status::success();
    }

    void close() override {
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                return;
            }
            closed_ = true;
        }
        asio::post(s_->ioc, [this] { endTransport(); });
    }

    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) override {
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                return;
            }
            closed_ = true;
        }
        asio::post(s_->ioc, [this, code, deadline] {
            goodbyeTimer_.expires_after(deadline);
            goodbyeTimer_.async_wait([this](error_code ec) {
                if (!ec) {
                    endTransport();
                }
            });
            goodbyeCode_ = code;
            goodbye_ = true;
            if (!writing_ && !pinging_) {
                sendGoodbye();
            }
        });
    }

    void throwOnIoThread(std::string what) override {
        asio::post(s_->ioc, [what = std::move(what)]() -> void { throw std::runtime_error(what); });
    }

private:
    static constexpr const char* kFailedText = "websocket: connection ended by a failure of its I/O";

    struct WriteOp {
        std::vector<std::string> data;
        std::size_t next = 0; // io thread only until done
        error_code ec;
        bool held = false; // io thread only
        bool done = false;
    };

    // The I/O thread. A handler that throws leaves the stream in a state
    // nothing can safely continue from, so the connection ends there.
    void serve() {
        for (;;) {
            try {
                s_->ioc.run();
                return;
            } catch (const std::exception& e) {
                fail(e.what());
            } catch (...) {
                fail("unknown exception");
            }
        }
    }

    // On the I/O thread, after a handler threw.
    void fail(const std::string& what) {
        bool first = false;
        {
            std::lock_guard lock(mu_);
            first = !failed_;
            failed_ = true;
            closed_ = true;
            readDone_.notify_all();
            writeDone_.notify_all();
        }
        if (first) {
            base::logLine("websocket: connection I/O failed: " + what);
        }
        endTransport();
    }

    // On the I/O thread: the socket goes, and whatever waits on it ends.
    void endTransport() {
        ended_ = true;
        goodbyeTimer_.cancel();
        silenceTimer_.cancel();
        s_->abortNow();
    }

    std::string unacknowledgedText() const {
        return "connection lost: no acknowledgement from the backend for " + secondsText(liveness_.unacknowledged);
    }

    // On the I/O thread, with each read: the silence bound runs from the
    // first read on, since nothing reads the connection before the hello
    // is written, and the hello may take longer than the bound to gather.
    void watchSilence() {
        if (liveness_.silence.count() <= 0 || watchingSilence_ || goodbye_ || ended_) {
            return;
        }
        watchingSilence_ = true;
        lastReceived_ = std::chrono::steady_clock::now();
        waitForSilenceUntil(lastReceived_ + liveness_.silence);
    }

    // The timer is set once per bound, not once per arrival: when it
    // fires, it only looks at when the last bytes came.
    void waitForSilenceUntil(std::chrono::steady_clock::time_point due) {
        silenceTimer_.expires_at(due);
        silenceTimer_.async_wait([this](error_code ec) {
            if (ec) {
                return;
            }
            const auto silentUntil = lastReceived_ + liveness_.silence;
            if (std::chrono::steady_clock::now() < silentUntil) {
                waitForSilenceUntil(silentUntil);
                return;
            }
            {
                std::lock_guard lock(mu_);
                if (lost_.empty()) {
                    lost_ = "connection lost: no frame from the backend for " + secondsText(liveness_.silence);
                }
            }
            endTransport();
        });
    }

    // On the I/O thread, once no write of messages is under way: the close
    // frame never lands inside a message's fragments or a batch.
    void sendGoodbye() {
        if (pinging_) {
            return; // the ping's end sends it
        }
        const auto code = std::exchange(goodbyeCode_, std::nullopt);
        if (!code) {
            return;
        }
        s_->ws->async_close(websocket::close_reason(*code), [this](error_code) { endTransport(); });
    }

    void startWrite(const std::shared_ptr<WriteOp>& op) {
        writing_ = true;
        if (goodbye_) {
            // Posted before the orderly close began, run after it: the
            // close frame has gone first, and nothing may follow it.
            finish(op, asio::error::operation_aborted);
            return;
        }
        auto& ws = *s_->ws;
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
        layer.release([this, op, ec](error_code sent) { finish(op, ec ? ec : sent); });
    }

    // Writes the op's messages one after another on the io thread; an
    // orderly close that has begun meanwhile ends the batch.
    void writeNext(const std::shared_ptr<WriteOp>& op) {
        s_->ws->async_write(asio::buffer(op->data[op->next]), [this, op](error_code ec, std::size_t) {
            if (!ec && goodbyeCode_) {
                ec = asio::error::operation_aborted;
            }
            if (!ec && ++op->next < op->data.size()) {
                writeNext(op);
                return;
            }
            if (op->held) {
                // What was framed before a failure still goes out.
                s_->ws->next_layer().release([this, op, ec](error_code sent) { finish(op, ec ? ec : sent); });
                return;
            }
            finish(op, ec);
        });
    }

    void finish(const std::shared_ptr<WriteOp>& op, error_code ec) {
        writing_ = false;
        {
            std::lock_guard lock(mu_);
            op->ec = ec;
            op->done = true;
            writeDone_.notify_all();
        }
        sendGoodbye();
    }

    std::unique_ptr<Session<Next>> s_;
    const Liveness liveness_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    // I/O thread only: an orderly close's deadline, the code it waits to
    // send while a write is under way, and whether one is.
    asio::steady_timer goodbyeTimer_;
    std::optional<std::uint16_t> goodbyeCode_;
    bool goodbye_ = false;
    bool writing_ = false;
    bool pinging_ = false;
    // I/O thread only: the silence bound's timer and the last arrival.
    asio::steady_timer silenceTimer_;
    bool watchingSilence_ = false;
    bool ended_ = false; // the socket is gone: no timer may keep the I/O loop alive
    std::chrono::steady_clock::time_point lastReceived_{};
    std::thread thread_;
    std::mutex mu_;
    // One each for the reader and the writer, so that the end of every
    // write does not wake the reader too.
    std::condition_variable readDone_;
    std::condition_variable writeDone_;
    bool closed_ = false; // no more application I/O: close() or an orderly close began
    bool failed_ = false; // a handler threw; the connection is over
    // Why the connection ended itself (a liveness bound, a write past its
    // deadline), which every later read and write names; under mu_.
    std::string lost_;
};

template <class Next>
base::Result<std::unique_ptr<WebSocketConnection>> dialWith(const Target& target, const WebSocketDialOptions& options) {
    auto s = std::make_unique<Session<Next>>();
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
        s->ws.emplace(s->ioc);
    } else {
        auto tls = tlsClientContext(options.extraRootCAFile, true);
        if (!tls) {
            return base::Error{tls.error()};
        }
        s->tls = std::move(*tls);
        s->ws.emplace(s->ioc, *s->tls);
        verifyHostName(s->ws->next_layer().next_layer().native_handle(), target.endpoint.host);
    }
    auto& lowest = beast::get_lowest_layer(*s->ws);
    Dial& dial = s->dial.emplace(s->ioc, lowest, options.stop);

    lowest.expires_after(options.handshakeTimeout);
    base::Status status = dial.connect(target.proxy ? *target.proxy : target.endpoint);
    if (status && target.proxy) {
        status = dial.tunnel(target.endpoint);
    }
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        if (status) {
            status = dial.handshake(s->ws->next_layer().next_layer());
        }
    }
    if (!status) {
        return base::Error{status.error()};
    }

    s->ws->set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        req.set(http::field::user_agent, "kestrune-agent");
        for (const auto& [name, value] : headers) {
            req.set(name, value);
        }
    }));
    websocket::stream_base::timeout noTimeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
    s->ws->set_option(noTimeouts);
    s->ws->write_buffer_bytes(kFrameBytes);
    s->ws->auto_fragment(true);
    s->ws->read_message_max(options.maxMessageBytes);
    websocket::response_type response;
    const error_code ec = dial.step([&](error_code& result) {
        s->ws->async_handshake(response, target.hostHeader, target.resource, [&](error_code e) { result = e; });
    });
    if (ec) {
        if (ec == websocket::condition::handshake_failed) {
            return base::Error{badHandshake(static_cast<int>(response.result_int()))};
        }
        return dial.canceled() ? base::Error{kCanceled} : base::Error{describe(ec)};
    }
    lowest.expires_never();
    if (options.unacknowledgedTimeout.count() > 0) {
        // The kernel ends the connection with ETIMEDOUT once data has waited
        // this long for an acknowledgement, instead of after its own
        // retransmission limit of a quarter of an hour. Supported by every
        // kernel the agent runs on, so a failure leaves only the silence
        // bound and the system's limit.
        const unsigned int ms = static_cast<unsigned int>(options.unacknowledgedTimeout.count());
        (void)::setsockopt(lowest.socket().native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
    }
    dial.finish();
    Liveness liveness{options.unacknowledgedTimeout, options.silenceTimeout, options.onFrame};
    return std::unique_ptr<WebSocketConnection>(new BeastConnection<Next>(std::move(s), std::move(liveness)));
}

} // namespace

base::Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string& url,
                                                                 const WebSocketDialOptions& options) {
    auto target = webSocketTarget(url);
    if (!target) {
        return base::Error{target.error()};
    }
    if (options.stop.stop_requested()) {
        return base::Error{kCanceled};
    }
    try {
        if (target->secure) {
            return dialWith<beast::ssl_stream<beast::tcp_stream>>(*target, options);
        }
        return dialWith<beast::tcp_stream>(*target, options);
    } catch (const std::exception& e) {
        return base::Error{std::string("websocket: ") + e.what()};
    }
}

void failNextIoForTest(WebSocketConnection& connection, const std::string& what) {
    if (auto* io = dynamic_cast<IoLoopConnection*>(&connection)) {
        io->throwOnIoThread(what);
    }
}

} // namespace kestrune::web
