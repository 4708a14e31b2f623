// The Linux WebSocket dial: the connection set-up's steps on the strand the
// connection then runs on (websocket_connection_linux.h), the caller
// waiting for each.

#include "web/websocket.h"

#include <memory>
#include <type_traits>

#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "web/beast_stream_linux.h"
#include "web/websocket_connection_linux.h"
#include "web/websocket_target.h"

namespace kestrune::web {
namespace {

using namespace beastio;
namespace http = beast::http;
namespace websocket = beast::websocket;

constexpr std::size_t kFrameBytes = 4096;

using Target = WebSocketTarget;

template <class Next>
base::Result<std::shared_ptr<WebSocketConnection>> dialWith(ConnectionExecutor executor, const Target& target,
                                                            const WebSocketDialOptions& options) {
    std::unique_ptr<ssl::context> tls;
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        auto context = tlsClientContext(options.extraRootCAFile, true);
        if (!context) {
            return base::Error{context.error()};
        }
        tls = std::move(*context);
    }
    auto connection = std::make_shared<BeastConnection<Next>>(
        asio::make_strand(std::move(executor)), std::move(tls),
        Liveness{options.unacknowledgedTimeout, options.silenceTimeout, options.onFrame});
    // Whatever way the dial fails, what it leaves behind ends on the strand.
    struct AbandonUnlessDone {
        BeastConnection<Next>* connection;
        bool done = false;
        ~AbandonUnlessDone() {
            if (!done) {
                connection->abandon();
            }
        }
    } abandonUnlessDone{connection.get()};
    auto& ws = connection->stream();
    auto& lowest = connection->lowest();
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        verifyHostName(ws.next_layer().next_layer().native_handle(), target.endpoint.host);
    }
    websocket::response_type response;
    Dial dial(ws.get_executor(), lowest, options.stop);

    lowest.expires_after(options.handshakeTimeout);
    base::Status status = dial.connect(target.proxy ? *target.proxy : target.endpoint);
    if (status && target.proxy) {
        status = dial.tunnel(target.endpoint);
    }
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
        if (status) {
            status = dial.handshake(ws.next_layer().next_layer());
        }
    }
    if (!status) {
        return base::Error{status.error()};
    }

    ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& req) {
        req.set(http::field::user_agent, "kestrune-agent");
        for (const auto& [name, value] : headers) {
            req.set(name, value);
        }
    }));
    websocket::stream_base::timeout noTimeouts{websocket::stream_base::none(), websocket::stream_base::none(), false};
    ws.set_option(noTimeouts);
    ws.write_buffer_bytes(kFrameBytes);
    ws.auto_fragment(true);
    ws.read_message_max(options.maxMessageBytes);
    const error_code ec = dial.step([&](auto& result) {
        ws.async_handshake(response, target.hostHeader, target.resource, [&](error_code e) { result = e; });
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
    abandonUnlessDone.done = true;
    return std::shared_ptr<WebSocketConnection>(std::make_shared<ConnectionHandle<Next>>(std::move(connection)));
}

} // namespace

base::Result<std::shared_ptr<WebSocketConnection>> dialWebSocket(ConnectionExecutor executor, const std::string& url,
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
            return dialWith<beast::ssl_stream<beast::tcp_stream>>(std::move(executor), *target, options);
        }
        return dialWith<beast::tcp_stream>(std::move(executor), *target, options);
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
