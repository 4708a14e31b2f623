#pragma once

// The agent's WebSocket client (RFC 6455): Boost.Beast over OpenSSL on Linux,
// the WinHTTP WebSocket API on Windows.
//
// Dialing takes the proxy web/proxy.h chooses (the standard environment
// variables, else the machine's WinHTTP proxy on Windows; a ws URL is looked
// up as HTTP, wss as HTTPS; never for the local host) and reaches the backend
// through a CONNECT tunnel for ws and wss alike, so the URL, token included,
// never travels as a request line the proxy reads or logs. It verifies TLS
// certificates against the system roots and the URL's host name, and gives up
// after the handshake timeout, which covers connection set-up, TLS and the
// upgrade. Only ws and wss URLs without user information are accepted
// ("malformed ws or wss URL"); an answer that is not a proper upgrade fails
// with "websocket: bad handshake (STATUS REASON)", e.g. "(401 Unauthorized)".
//
// Once started, pings are answered with a pong carrying the same
// payload and a close frame is answered with the same status code (a frame
// without one with an empty close frame), after which the read fails.
// Messages longer than 4096 bytes leave as a fragment sequence of at most
// 4096 payload bytes per frame.
//
// A text message is given as its bytes, valid UTF-8 or not: the protocol's
// decoder repairs what is not, so a stray byte costs one character rather
// than the connection.
//
// A connection notices on its own that it is gone (see the liveness bounds
// of WebSocketDialOptions) and ends with "connection lost: ..."
// naming the bound that ran out, to the connection's end handler.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.h"
#include "base/stop.h"

namespace kestrune::web {

// An executor on which a connection runs its operations and calls its
// handlers: a strand of the check engine, so a connection holds no thread of
// its own where the transport allows.
using ConnectionExecutor = boost::asio::any_io_executor;

// One established connection. Every call is made on the connection's
// executor (the one given to dialWebSocket), and every handler is called on
// it, never from inside the call that was given it; close() and
// closeGracefully() may also come from any thread.
class WebSocketConnection {
public:
    virtual ~WebSocketConnection() = default;
    WebSocketConnection() = default;
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    // Each whole message (text or binary) that arrives, as its bytes.
    using MessageHandler = std::function<void(std::string message)>;
    // Once, when the connection has ended for whatever reason (either side
    // closing, a liveness bound, a failed write, close()), with what ended
    // it: "connection lost: ...", "write: i/o timeout after N s", the
    // backend's close frame, ... No message follows it.
    using EndHandler = std::function<void(base::Error why)>;
    // Begins reading; called once.
    virtual void start(MessageHandler onMessage, EndHandler onEnd) = 0;

    using WriteDone = std::function<void(base::Status)>;
    // Writes each of `messages` as a text message of its own, in order, and
    // calls `done` once with the outcome (the first failure ends the batch).
    // One batch at a time. A batch not written within `deadline` closes the
    // connection and fails with "write: i/o timeout after N s".
    virtual void write(std::vector<std::string> messages, std::chrono::milliseconds deadline, WriteDone done) = 0;

    // Sends a ping frame after whatever is being written; a ping still
    // unanswered is not repeated. The pong, like any frame, shows the
    // backend alive (WebSocketDialOptions::onFrame). Where the transport
    // cannot send pings it does nothing.
    virtual void ping() = 0;

    // Ends the network connection at once, without a close frame. Once an
    // orderly close has begun, it is left to finish by its own deadline.
    virtual void close() = 0;

    // Begins an orderly close and returns at once: a close frame with
    // `code` follows whatever write is under way, and the network connection
    // ends when the peer has answered it or when `deadline` has passed,
    // whichever comes first, so that a peer that never reads cannot hold it
    // open. Does nothing on a connection that is closed or closing already.
    virtual void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) = 0;
};

// Tests only: makes the connection's next step of I/O throw `what`, as if a
// library had thrown there (on Linux a handler of its I/O loop, on Windows
// the assembly of a message being read).
void failNextIoForTest(WebSocketConnection& connection, const std::string& what);

struct WebSocketDialOptions {
    // Extra request headers, sent as given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds handshakeTimeout{45000};
    // The largest message accepted; a longer one ends the connection (close status 1009) before it can fill memory.
    std::size_t maxMessageBytes = 32u << 20;
    // Liveness. Data sent and not acknowledged by the backend's host for
    // this long ends the connection ("connection lost: no acknowledgement
    // from the backend for N s"); zero leaves it to the system. A 30 s
    // heartbeat always leaves some, so a dead link is noticed within the
    // heartbeat interval and this bound.
    std::chrono::milliseconds unacknowledgedTimeout{60000};
    // No frame of any kind (pong included) for this long, once started, ends the connection ("connection lost: no frame from the
    // backend for N s"): a backend that is frozen but whose host still
    // acknowledges. Zero for no bound.
    std::chrono::milliseconds silenceTimeout{75000};
    // Called, on the connection's executor and without any lock held,
    // whenever a frame has arrived (data, ping, pong or close): the backend
    // was alive then. Must return at once.
    std::function<void()> onFrame;
    // Stopping it abandons the dial, which then fails with "context canceled".
    base::StopToken stop;
    // Tests only: a PEM file of one more trusted root (Linux). On Windows the
    // system store is the only source of trust.
    std::string extraRootCAFile;
};

// Dials and upgrades, blocking the caller until the connection stands or the
// dial has failed; the connection then runs on `executor`. The caller is
// not one of the threads that run `executor`: the dial's steps may run there
// while it waits.
base::Result<std::shared_ptr<WebSocketConnection>> dialWebSocket(ConnectionExecutor executor, const std::string& url,
                                                                 const WebSocketDialOptions& options);

} // namespace kestrune::web
