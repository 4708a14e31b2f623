#pragma once

// The WebSocket connection over WinHTTP's synchronous WebSocket API, run
// for an executor: two tasks of the connection's own do the blocking calls
// (the pump receives, the sender writes, says goodbye and closes), and
// everything they learn reaches the owner as a handler posted to the
// executor, whose threads never wait on the network. Its lifecycle is in
// websocket_windows.cpp, the sender in websocket_send_windows.cpp, the pump
// in websocket_receive_windows.cpp.
//
// Why not WinHTTP's asynchronous mode: under Wine a send pending on a socket
// the peer no longer reads never completes. No send time-out applies to it,
// closing the handles does not end it, and its thread and socket stay for
// good; the synchronous send keeps its time-out on both.
//
// WinHTTP's WebSocket API has no way to send a ping (it answers the peer's
// and, on Windows, sends keep-alive pongs of its own), so ping() does
// nothing and the silence bound is not kept here: a healthy backend that
// sends nothing would trip it. A dead link ends at the system's
// retransmission limit, which the next write or heartbeat starts.

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/executor_lifeline_windows.h"
#include "web/websocket.h"
#include "web/websocket_dial_windows.h"
#include "web/websocket_frames_windows.h"

namespace kestrune::web {

class WinHttpConnection final : public std::enable_shared_from_this<WinHttpConnection> {
public:
    WinHttpConnection(ConnectionExecutor executor, const DialedWinHttp& handles, const WebSocketDialOptions& options);

    // The sender runs from the dial on, so that writes may come before
    // start(); should it not start, the handles go with the connection.
    void launch();

    // The calls of WebSocketConnection, none of which waits on the network.
    void start(WebSocketConnection::MessageHandler onMessage, WebSocketConnection::EndHandler onEnd);
    void write(std::vector<std::string> messages, std::chrono::milliseconds deadline,
               WebSocketConnection::WriteDone done);
    void close();
    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline);

    // The owner has let go: nothing of its is called from here on. An
    // orderly close under way ends by its own deadline.
    void release();

    void failNextRead() { failNextRead_ = true; }

private:
    using Clock = std::chrono::steady_clock;

    struct Batch {
        std::vector<std::string> messages;
        std::chrono::milliseconds deadline;
        Clock::time_point until;
        WebSocketConnection::WriteDone done;
    };

    // Posts `handler` to the executor while its context stands. The
    // connection keeps no other copy of the executor: its tasks may outlive
    // the context, and a strand must not.
    void post(std::function<void()> handler) { lifeline_->post(std::move(handler)); }

    // Once: the connection is over, for `why`. `wakeReceive` sends a close
    // frame first, which wakes a blocked receive where closing the handle
    // alone does not (Wine); after a closing handshake there is nothing to
    // wake and no second close frame is sent.
    void end(std::string why, bool wakeReceive);
    void endLocked(std::string why, bool wakeReceive);
    // On the executor.
    void deliverEnd(const std::string& why);

    // Why writes fail once the connection is gone.
    std::string closedTextLocked() const;
    std::string closedText();
    // When an orderly close under way gives up on the peer, else never.
    Clock::time_point goodbyeUntil();
    bool isClosed();

    // The sender's task: batches in order, then the goodbye, then, once the
    // connection is over, the close frame that wakes the pump and the
    // handles. The sender is the last to post to the executor.
    void sendLoop();
    void runBatch(Batch& batch);
    base::Status sendMessage(std::string_view message, const Batch& batch);
    // The close frame follows the batch written before it; the connection
    // then waits for the peer's answer until the goodbye's deadline.
    void sayGoodbye(std::uint16_t code, Clock::time_point until);

    // The pump's task: receives message after message and hands each to the
    // owner, waiting until it has been handed before receiving the next, so
    // that a slow owner holds the backend back rather than filling memory.
    void pump();
    // One whole message, or nothing once the connection has ended (and why
    // has gone to end()).
    std::optional<std::string> receive();
    void receiveFailed(DWORD code);
    // The peer's close frame: the answer to our own, or one to answer with
    // the same status (a frame without one by one without one: the "empty"
    // status sends no body).
    void closeReceived();
    void sendCloseFrame(USHORT status);
    // Each frame shows the backend alive to the owner, on the executor.
    void noteFrame();

    const std::shared_ptr<ExecutorLifeline> lifeline_;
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
    bool handed_ = true; // the pump's last message has reached the owner
};

} // namespace kestrune::web
