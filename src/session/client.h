#pragma once

// The agent's one session with the backend: dial with the token, hello,
// then a read, a heartbeat and a write task per connection, and dialing again
// after a jittered back-off whenever the connection ends.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "web/websocket.h"
#include "protocol/types.h"
#include "session/outbox.h"

namespace kestrune::session {

using OnConfig = std::function<void(std::vector<protocol::AgentAssignmentConfig>)>;

struct ClientOptions {
    // The queue the session drains (the agent's one outbox, which the
    // scheduler and the scanner send through too); empty for one of the
    // client's own with the bounds below.
    std::shared_ptr<Outbox> outbox;
    // Bounds of an outbox of the client's own (see OutboxLimits). A burst is
    // every result of a list whose checks fall due together; 5,000 at once
    // must all arrive, and the count leaves room for three such. Should the
    // writer stall on a backend that stopped reading, the bounds keep what
    // piles up behind it affordable: results (a few hundred bytes each) meet
    // the count at about 5 MB, larger messages (inventories, sweeps) the bytes.
    std::size_t queueCapacity = 64;
    std::size_t connectedQueueMessages = 16384;
    std::size_t connectedQueueBytes = std::size_t{16} << 20;
    // The writer waits this long after the first queued message for more
    // (up to four queues' worth), so that one wake-up and one write send a
    // whole burst.
    std::chrono::milliseconds writeGather{10};
    std::chrono::milliseconds heartbeatInterval{30000};
    std::chrono::milliseconds handshakeTimeout{45000};
    // Bounds every application write; one that runs over closes the connection.
    std::chrono::milliseconds writeDeadline{30000};
    // On a stop the backend is sent a close frame (going away), and the
    // connection ends once it has answered or after this long: within a
    // second of the stop, and long enough for an answer over a slow link.
    std::chrono::milliseconds goodbyeDeadline{500};
    // Back-off: reconnectBase doubled per failed attempt up to reconnectMax,
    // jittered by reconnectJitter either way, never below reconnectMin.
    std::chrono::milliseconds reconnectBase{1000};
    std::chrono::milliseconds reconnectMax{30000};
    std::chrono::milliseconds reconnectMin{1000};
    double reconnectJitter = 0.2;
    std::int64_t maxReconnectAttempt = 20;
    // A connection this old, or one whose backend has sent a message, starts
    // the back-off again when it ends.
    std::chrono::milliseconds healthyAfter{60000};
    // Uniform in [0, 1); empty for the process-wide default source.
    std::function<double()> random;
    // A failed dial, hello or read logs an error line every time, but it
    // reaches the log forwarder (the Windows Event Log) only for the first
    // failure and then at most once per this long: an agent whose backend
    // is down for a day would otherwise fill the Application log.
    std::chrono::milliseconds forwardedFailureEvery{std::chrono::minutes(5)};
    // The machine inventory, for the hello of each connection and for every
    // "system_info_request" (it may take seconds and run on several threads
    // at once); empty gives an empty inventory.
    std::function<protocol::SystemReport()> collectReport;
    // An inventory younger than this is reused by the next hello or report:
    // a backend that drops connections or floods requests does not make the
    // agent collect one each time.
    std::chrono::milliseconds inventoryReuse{std::chrono::minutes(5)};
    // The largest message read from the backend; a longer one ends the
    // connection. 100,000 assignments (the most one list may hold) are
    // about 18 MiB.
    std::size_t maxMessageBytes = 32u << 20;
    // Builds the hello of each connection; empty for the real host facts
    // with the inventory of `collectReport`.
    std::function<protocol::AgentToServerMessage()> buildHello;
    // Tests only: one more trusted root CA for wss (see WebSocketDialOptions).
    std::string extraRootCAFile;
    // Tests only: called before each thread the client starts, with what it
    // is for ("reader", "heartbeat", "writer", "hello", "system_info"); a
    // std::system_error thrown here fails that start as the OS would.
    std::function<void(std::string_view task)> beforeThreadStart;
};

// The "hello" for this host: host facts, the inventory `collectReport`
// gives, the external address and the local addresses. Takes seconds.
protocol::AgentToServerMessage gatherHello(const std::function<protocol::SystemReport()>& collectReport);

// The outbox a client with these options drains: `options.outbox`, else a
// new one with the options' bounds.
std::shared_ptr<Outbox> outboxFor(const ClientOptions& options);

class Client {
public:
    Client(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The session loop. Returns when ctx is cancelled or Stop was called.
    void Run(const base::Scope& ctx);
    // Queues the message on the outbox (see Outbox::Send).
    void Send(protocol::AgentToServerMessage message);
    // Idempotent, from any thread, returns at once. A connection that is up
    // is sent a close frame (going away) and ends within goodbyeDeadline.
    void Stop();

    // The URL to dial: the configured one with the token in its query.
    std::string buildURL() const;
    // The wait before the next dial; advances the back-off.
    std::chrono::milliseconds nextReconnectDelay();

private:
    using Conn = std::shared_ptr<web::WebSocketConnection>;
    struct Shared;

    base::Status connect(const base::Scope& ctx);
    base::Status sendHello(const Conn& conn, base::StopToken stop);
    void readLoop(Conn conn, base::Signal done);
    void heartbeatLoop(Conn conn, base::Signal done);
    void writeLoop(Conn conn, base::Signal done);
    // Writes under connMu_ when `conn` is still the current connection.
    base::Status writeIfCurrent(const Conn& conn, const std::string& text);
    base::Status writeBatchIfCurrent(const Conn& conn, std::vector<std::string> texts);
    // Ends the current connection, with a close frame when `goodbye`.
    void closeConn(bool goodbye = false);
    // Whether the session is being stopped, by ctx or Stop.
    bool stopping(const base::Scope& ctx) const;
    // A thread for `task` (see ClientOptions::beforeThreadStart); throws
    // std::system_error when none can be started.
    template <class Body>
    std::jthread startThread(std::string_view task, Body body);
    // Logs a connection failure (see ClientOptions::forwardedFailureEvery).
    void logConnectionFailure(const std::string& message);
    // Owes the backend one more inventory (on the read task).
    void requestSystemInfo();
    // Runs on a thread of its own, which may outlive the client.
    static void reportSystemInfo(const std::shared_ptr<Shared>& shared,
                                 const std::function<protocol::SystemReport()>& collectReport);

    const std::string wsURL_;
    const std::string token_;
    const OnConfig onConfig_;
    const ClientOptions options_;

    std::mutex connMu_;
    Conn conn_; // guarded by connMu_
    // The current connection again, under a lock no write holds, so Stop
    // can end a connection whose write is stalled without waiting for it.
    std::mutex abortMu_;
    Conn abortable_;

    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<Shared> shared_; // outlives the client for tasks that do
    base::Signal stopCh_;
    std::once_flag stopOnce_;
    std::int64_t reconnectAttempt_ = 0; // session loop only
    std::atomic<bool> heardFromBackend_{false}; // this connection's backend has sent a message
    std::mutex failureMu_;
    std::optional<base::Clock::time_point> failureForwardedAt_; // guarded by failureMu_
};

std::unique_ptr<Client> NewClient(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options = {});

// True for a ws:// URL to a host other than this machine's loopback, where
// the token would cross a network unencrypted.
bool sendsTokenInClear(const std::string& wsURL);

// One back-off step as a pure rule: the delay for `attempt` with the random
// number r in [0, 1).
std::chrono::milliseconds reconnectDelayFor(std::int64_t attempt, double r, const ClientOptions& options);

} // namespace kestrune::session
