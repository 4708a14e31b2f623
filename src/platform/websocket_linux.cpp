#include "platform/websocket.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/beast_stream_linux.h"
#include "platform/coalescing_stream_linux.h"
#include "platform/websocket_target.h"

namespace kestrune::platform {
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
    case websocket::close_code::normal: text += " (normal)"; break;
    case websocket::close_code::going_away: text += " (going away)"; break;
    case websocket::close_code::protocol_error: text += " (protocol error)"; break;
    case websocket::close_code::none: text = "websocket: close 1005 (no status)"; break;
    default: break;
    }
    if (!reason.reason.empty()) {
        text += ": " + std::string(reason.reason.data(), reason.reason.size());
    }
    return text;
}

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

template <class Next>
class BeastConnection final : public WebSocketConnection {
public:
    explicit BeastConnection(std::unique_ptr<Session<Next>> session)
        : s_(std::move(session)), work_(asio::make_work_guard(s_->ioc)) {
        s_->ioc.restart();
        thread_ = std::thread([this] {
            for (;;) {
                try {
                    s_->ioc.run();
                    return;
                } catch (...) {
                    // A handler threw; keep serving the others.
                }
            }
        });
    }

    ~BeastConnection() override {
        close();
        work_.reset();
        thread_.join();
    }

    Result<std::string> read() override {
        struct ReadOp {
            beast::flat_buffer buffer;
            error_code ec;
            std::string closeText;
            bool done = false;
        };
        auto op = std::make_shared<ReadOp>();
        asio::post(s_->ioc, [this, op] {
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
        readDone_.wait(lock, [&] { return op->done; });
        if (op->ec) {
            if (!op->closeText.empty()) {
                return Error{op->closeText};
            }
            if (closed_ && (op->ec == asio::error::operation_aborted || op->ec == asio::error::bad_descriptor)) {
                return Error{"use of closed network connection"};
            }
            if (op->ec == asio::error::eof || op->ec == ssl::error::stream_truncated ||
                op->ec == asio::error::connection_reset) {
                return Error{"websocket: close 1006 (abnormal closure): unexpected EOF"};
            }
            return Error{describe(op->ec)};
        }
        return beast::buffers_to_string(op->buffer.data());
    }

    Status writeText(std::string_view message, std::chrono::milliseconds deadline) override {
        std::vector<std::string> one;
        one.emplace_back(message);
        return writeTexts(std::move(one), deadline);
    }

    Status writeTexts(std::vector<std::string> messages, std::chrono::milliseconds deadline) override {
        if (messages.empty()) {
            return Status::success();
        }
        struct WriteOp {
            std::vector<std::string> data;
            std::size_t next = 0; // io thread only until done
            error_code ec;
            bool held = false; // io thread only
            bool done = false;
        };
        auto op = std::make_shared<WriteOp>();
        op->data = std::move(messages);
        asio::post(s_->ioc, [this, op] {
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
        });
        std::unique_lock lock(mu_);
        if (!writeDone_.wait_for(lock, deadline, [&] { return op->done; })) {
            lock.unlock();
            close();
            lock.lock();
            // The write ends promptly once the socket is gone; waiting for it
            // keeps a later write from overlapping this one.
            writeDone_.wait(lock, [&] { return op->done; });
            return Error{"write: i/o timeout"};
        }
        if (op->ec) {
            if (closed_) {
                return Error{"use of closed network connection"};
            }
            return Error{describe(op->ec)};
        }
        return Status::success();
    }

    void close() override {
        {
            std::lock_guard lock(mu_);
            if (closed_) {
                return;
            }
            closed_ = true;
        }
        asio::post(s_->ioc, [this] { s_->abortNow(); });
    }

private:
    // Writes the op's messages one after another on the io thread.
    template <class Op>
    void writeNext(const std::shared_ptr<Op>& op) {
        s_->ws->async_write(asio::buffer(op->data[op->next]), [this, op](error_code ec, std::size_t) {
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

    template <class Op>
    void finish(const std::shared_ptr<Op>& op, error_code ec) {
        std::lock_guard lock(mu_);
        op->ec = ec;
        op->done = true;
        writeDone_.notify_all();
    }

    std::unique_ptr<Session<Next>> s_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::mutex mu_;
    // One each for the reader and the writer, so that the end of every
    // write does not wake the reader too.
    std::condition_variable readDone_;
    std::condition_variable writeDone_;
    bool closed_ = false;
};

template <class Next>
Result<std::unique_ptr<WebSocketConnection>> dialWith(const Target& target, const WebSocketDialOptions& options) {
    auto s = std::make_unique<Session<Next>>();
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
        s->ws.emplace(s->ioc);
    } else {
        auto tls = tlsClientContext(options.extraRootCAFile, true);
        if (!tls) {
            return Error{tls.error()};
        }
        s->tls = std::move(*tls);
        s->ws.emplace(s->ioc, *s->tls);
        verifyHostName(s->ws->next_layer().next_layer().native_handle(), target.endpoint.host);
    }
    auto& lowest = beast::get_lowest_layer(*s->ws);
    Dial& dial = s->dial.emplace(s->ioc, lowest, options.stop);

    lowest.expires_after(options.handshakeTimeout);
    Status status = dial.connect(target.proxy ? *target.proxy : target.endpoint);
    if (status && target.proxy) {
        status = dial.tunnel(target.endpoint);
    }
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        if (status) {
            status = dial.handshake(s->ws->next_layer().next_layer());
        }
    }
    if (!status) {
        return Error{status.error()};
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
    s->ws->read_message_max(0);
    websocket::response_type response;
    const error_code ec = dial.step([&](error_code& result) {
        s->ws->async_handshake(response, target.hostHeader, target.resource, [&](error_code e) { result = e; });
    });
    if (ec) {
        if (ec == websocket::condition::handshake_failed) {
            return Error{"websocket: bad handshake"};
        }
        return dial.canceled() ? Error{kCanceled} : Error{describe(ec)};
    }
    lowest.expires_never();
    dial.finish();
    return std::unique_ptr<WebSocketConnection>(new BeastConnection<Next>(std::move(s)));
}

} // namespace

Result<std::unique_ptr<WebSocketConnection>> dialWebSocket(const std::string& url, const WebSocketDialOptions& options) {
    auto target = webSocketTarget(url);
    if (!target) {
        return Error{target.error()};
    }
    if (options.stop.stop_requested()) {
        return Error{kCanceled};
    }
    try {
        if (target->secure) {
            return dialWith<beast::ssl_stream<beast::tcp_stream>>(*target, options);
        }
        return dialWith<beast::tcp_stream>(*target, options);
    } catch (const std::exception& e) {
        return Error{std::string("websocket: ") + e.what()};
    }
}

} // namespace kestrune::platform
