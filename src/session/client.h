#pragma once

// The agent's one session with the backend: dial with the token, hello,
// then the connection runs on a strand of the check engine (link.h) until it
// ends, and the session dials again after a jittered back-off. Run() is the
// loop that dials and waits, on its caller's thread; a connection that stands
// holds no thread of its own.
//
// The jobs live beside it: the URL (backend_url.h), the back-off
// (backoff.h), the failure lines (failure_log.h), the inventory
// (inventory.h), the hello (hello.h) and the connection itself (link.h).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "protocol/types.h"
#include "session/backoff.h"
#include "engine/engine.h"
#include "session/failure_log.h"
#include "session/host_identity.h"
#include "session/inventory.h"
#include "session/link.h"
#include "session/liveness.h"
#include "session/outbox.h"

namespace kestrune::session {

using OnConfig = std::function<void(std::vector<protocol::AgentAssignmentConfig>)>;

// Replaceable parts for tests; production leaves every one empty.
struct ClientTestSeams {
    // Builds the hello of each connection in place of the real host facts.
    std::function<protocol::AgentToServerMessage()> buildHello;
    // Uniform in [0, 1) for the back-off's jitter.
    std::function<double()> random;
    // One more trusted root CA for wss (see WebSocketDialOptions).
    std::string extraRootCAFile;
    // Called before each thread the client starts, with what it is for
    // ("hello", "system_info"); a std::system_error thrown here fails that
    // start as the OS would.
    std::function<void(std::string_view task)> beforeThreadStart;
};

struct ClientOptions {
    // --- What the program wires in.
    // The queue the session drains (the agent's one outbox, which the
    // scheduler and the scanner send through too); empty for one of the
    // client's own with `outboxLimits`.
    std::shared_ptr<Outbox> outbox;
    // The machine inventory, for the hello of each connection and for every
    // "system_info_request" (it may take seconds and run on several threads
    // at once); empty gives an empty inventory.
    CollectReport collectReport;
    // The engine whose threads carry the connection; empty for a
    // one-thread engine of the client's own. It must outlive the client.
    engine::Engine* engine = nullptr;

    // --- Settings.
    // Where the hello asks for this host's public address; empty asks none.
    std::vector<std::string> ipEchoEndpoints = defaultIPEchoEndpoints();

    // --- Tuning, with the defaults production runs with.
    // Bounds of an outbox of the client's own (see OutboxLimits): the first
    // results of the longest list fit; should the writer stall on a backend
    // that stopped reading, the byte bound keeps what piles up affordable.
    OutboxLimits outboxLimits;
    SessionTimings timings;
    BackoffOptions backoff;
    // See FailureLog: a failed dial, hello or read reaches the log forwarder
    // for the first failure and then at most once per this long.
    std::chrono::milliseconds forwardedFailureEvery{std::chrono::minutes(5)};
    // An inventory younger than this is reused by the next hello or report:
    // a backend that drops connections or floods requests does not make the
    // agent collect one each time.
    std::chrono::milliseconds inventoryReuse{std::chrono::minutes(5)};
    // The largest message read from the backend; a longer one ends the
    // connection. 100,000 assignments (the most one list may hold) are
    // about 18 MiB.
    std::size_t maxMessageBytes = 32u << 20;

    // --- Tests only.
    ClientTestSeams seams;
};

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

private:
    base::Status connect(const base::Scope& ctx);
    // The hello of a new connection, gathered on a task of its own.
    base::Result<std::string> helloText(base::StopToken stop);
    LinkHandlers linkHandlers();
    void onMessage(std::string frame);
    // Logs how a connection ended, and what may be lost with it.
    void endRead(const LinkEnd& end, const ConnectionLiveness& liveness);
    // Whether the session is being stopped, by ctx or Stop.
    bool stopping(const base::Scope& ctx) const;
    // Logs a failed dial or read (rate-limited where it reaches the event
    // log) and keeps it as the status channel's last error.
    void connectionFailed(const std::string& message);
    // A thread for `task` (see ClientTestSeams::beforeThreadStart); throws
    // std::system_error when none can be started.
    template <class Body>
    std::jthread startThread(std::string_view task, Body body);
    // Owes the backend one more inventory (on the read task).
    void requestSystemInfo();

    const std::string wsURL_;
    const std::string token_;
    const OnConfig onConfig_;
    const ClientOptions options_;

    std::unique_ptr<engine::Engine> ownEngine_; // when the options name none
    engine::Engine* engine_;
    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<Inventory> inventory_; // outlives the client for report threads
    FailureLog failures_;
    Backoff backoff_; // session loop only
    base::Signal stopCh_;
    std::once_flag stopOnce_;
    std::atomic<bool> heardFromBackend_{false}; // this connection's backend has sent a message
    // The connection is ending because the session stops: its end is then
    // expected, not a fault.
    std::atomic<bool> leaving_{false};
};

std::unique_ptr<Client> NewClient(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options = {});

} // namespace kestrune::session
