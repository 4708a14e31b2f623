#include "session/client.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/deadline_call.h"
#include "base/log.h"
#include "base/sync.h"
#include "protocol/codec.h"
#include "protocol/timestamp.h"
#include "session/backend_url.h"
#include "session/hello.h"
#include "session/host_identity.h"
#include "session/status.h"

namespace kestrune::session {

using base::Error;
using base::logLine;
using base::Status;
using protocol::AgentToServerMessage;

namespace {

// Runs a thread's body with whatever it throws logged (by `onFailure`)
// rather than ending the process.
template <class Body, class OnFailure>
auto contained(Body body, OnFailure onFailure) {
    return [body = std::move(body), onFailure = std::move(onFailure)]() mutable {
        try {
            body();
        } catch (const std::exception& e) {
            onFailure(std::string(e.what()));
        } catch (...) {
            onFailure(std::string("unknown exception"));
        }
    };
}

} // namespace

std::shared_ptr<Outbox> outboxFor(const ClientOptions& options) {
    if (options.outbox) {
        return options.outbox;
    }
    return std::make_shared<Outbox>(options.outboxLimits);
}

Client::Client(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options)
    : wsURL_(std::move(wsURL)), token_(std::move(token)), onConfig_(std::move(onConfig)), options_(std::move(options)),
      slot_(options_.timings.writeDeadline, options_.timings.goodbyeDeadline), outbox_(outboxFor(options_)),
      inventory_(std::make_shared<Inventory>(options_.collectReport, options_.inventoryReuse, outbox_)),
      failures_(options_.forwardedFailureEvery), backoff_(options_.backoff, options_.seams.random) {}

Client::~Client() { Stop(); }

std::unique_ptr<Client> NewClient(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options) {
    return std::make_unique<Client>(std::move(wsURL), std::move(token), std::move(onConfig), std::move(options));
}

void Client::Send(AgentToServerMessage message) { outbox_->Send(std::move(message)); }

void Client::Stop() {
    std::call_once(stopOnce_, [this] {
        leaving_ = true;
        stopCh_.fire();
        slot_.sayGoodbye();
    });
}

template <class Body>
std::jthread Client::startThread(std::string_view task, Body body) {
    if (options_.seams.beforeThreadStart) {
        options_.seams.beforeThreadStart(task);
    }
    return std::jthread(std::move(body));
}

void Client::Run(const base::Scope& ctx) {
    if (sendsTokenInClear(wsURL_)) {
        logLine("ws: warning: the backend URL is ws:// to a host that is not this machine: the token travels "
                "unencrypted; use wss://");
    }
    const base::AnyStop stopped{ctx.token(), stopCh_.token()};
    while (!stopped.token().stop_requested()) {
        const Status status = connect(ctx);
        if (!status && !stopping(ctx)) {
            connectionFailed("ws: connect error: " + status.error());
        }
        if (!base::sleepFor(stopped.token(), backoff_.next())) {
            return;
        }
    }
}

Status Client::connect(const base::Scope& ctx) {
    const base::AnyStop stopped{ctx.token(), stopCh_.token()};
    web::WebSocketDialOptions dial;
    dial.headers = {{"X-Agent-Token", token_}};
    dial.handshakeTimeout = options_.timings.handshakeTimeout;
    dial.stop = stopped.token();
    dial.extraRootCAFile = options_.seams.extraRootCAFile;
    dial.maxMessageBytes = options_.maxMessageBytes;
    dial.unacknowledgedTimeout = options_.timings.unacknowledgedTimeout;
    dial.silenceTimeout = options_.timings.silenceTimeout;
    const auto liveness = std::make_shared<ConnectionLiveness>();
    dial.onFrame = [liveness] { liveness->alive(); };
    // Every attempt writes these two lines; while the backend is down they
    // reach the Event Log on the same terms as the failures between them.
    failures_.info("ws: connecting to " + displayURL(wsURL_));
    agentStatus().dialing(displayURL(wsURL_));
    auto dialed = web::dialWebSocket(dialURL(wsURL_, token_), dial);
    if (!dialed) {
        return Error{"dial: " + dialed.error()};
    }
    const Conn conn(std::move(dialed).value());
    slot_.hold(conn);
    failures_.info("ws: connected");

    // The back-off starts again only after a connection that proved itself:
    // the backend said something, or it lasted `healthyAfter`. A peer that
    // accepts and drops at once leaves it growing, so it cannot have the
    // agent gather a hello every second.
    heardFromBackend_ = false;
    struct ResetBackOffIfHealthy {
        Client* client;
        base::Clock::time_point since;
        ~ResetBackOffIfHealthy() {
            if (client->heardFromBackend_.load() ||
                base::Clock::now() - since >= client->backoff_.options().healthyAfter) {
                client->backoff_.reset();
            }
        }
    } resetBackOff{this, base::Clock::now()};

    // Every way out ends the connection; one that a stop ends says goodbye.
    struct ReleaseOnExit {
        Client* client;
        const base::Scope& ctx;
        ~ReleaseOnExit() { client->slot_.release(client->stopping(ctx)); }
    } releaseOnExit{this, ctx};

    if (stopCh_.fired()) {
        return Status::success(); // Stop came while the connection was being stored
    }
    if (const Status hello = sendHello(conn, stopped.token()); !hello) {
        return Error{"send hello: " + hello.error()};
    }
    agentStatus().connected();

    base::Signal done;
    std::jthread reader;
    std::jthread heartbeat;
    std::jthread writer;
    try {
        reader = startThread("reader", contained([this, conn, done, liveness] { readLoop(conn, done, liveness); },
                                                 [this, done](const std::string& what) mutable {
                                                     failures_.error("ws: read error: " + what);
                                                     done.fire();
                                                 }));
        // A heartbeat or writer that fails closes the connection, and the
        // reader then ends the session: the next one starts them afresh.
        heartbeat = startThread("heartbeat", contained([this, conn, done] { heartbeatLoop(conn, done); },
                                                       [conn](const std::string& what) {
                                                           logLine("ws: heartbeat failed: " + what);
                                                           conn->close();
                                                       }));
        writer = startThread("writer", contained([this, conn, done, liveness] { writeLoop(conn, done, liveness); },
                                                 [conn](const std::string& what) {
                                                     logLine("ws: write task failed: " + what);
                                                     conn->close();
                                                 }));
    } catch (const std::system_error& e) {
        // The tasks that did start end with the connection, before they are joined.
        done.fire();
        slot_.release(stopping(ctx));
        return Error{std::string("start tasks: ") + e.what()};
    }
    const base::AnyStop ended{ctx.token(), stopCh_.token(), done.token()};
    base::waitForStop(ended.token());
    // Releasing ends the read (after the goodbye, on a stop); the other two
    // end on `done` or the stop signal.
    if (stopping(ctx)) {
        leaving_ = true;
    }
    slot_.release(stopping(ctx));
    return Status::success();
}

bool Client::stopping(const base::Scope& ctx) const {
    // Asked of the sources themselves: a token derived from them (AnyStop)
    // may wake a waiter before it reads as stopped itself.
    return ctx.cancelled() || stopCh_.fired();
}

Status Client::sendHello(const Conn& conn, base::StopToken stop) {
    // The facts are gathered on a task of their own: an inventory and the
    // external address lookups can take many seconds, and a stop must not
    // wait for them.
    std::function<AgentToServerMessage()> build = options_.seams.buildHello;
    if (!build) {
        build = [inventory = inventory_, echo = options_.ipEchoEndpoints] {
            return gatherHello([&] { return inventory->current(); }, echo);
        };
    }
    try {
        if (options_.seams.beforeThreadStart) {
            options_.seams.beforeThreadStart("hello");
        }
    } catch (const std::system_error& e) {
        return Error{std::string("start: ") + e.what()};
    }
    auto gathered = base::callUntilStopped(std::move(build), stop);
    switch (gathered.end()) {
    case base::CallEnd::Returned:
        break;
    case base::CallEnd::NotStarted:
        return Error{"start: " + gathered.failure()};
    case base::CallEnd::Threw:
        return Error{gathered.failure()};
    case base::CallEnd::Stopped:
        return Error{"context canceled"};
    }
    const auto encoded = protocol::encodeMessage(gathered.value());
    if (!encoded) {
        return Error{encoded.error()};
    }
    return slot_.write(conn, *encoded);
}

void Client::readLoop(Conn conn, base::Signal done, std::shared_ptr<ConnectionLiveness> liveness) {
    for (;;) {
        auto frame = conn->read();
        if (!frame) {
            if (!stopCh_.fired()) { // a stop closes the connection under the read: no failure
                endRead(frame.error(), *liveness);
            }
            done.fire();
            return;
        }
        heardFromBackend_ = true;
        auto message = protocol::decodeMessage(*frame);
        if (!message) {
            // Dropped whole, as the backend expects of a frame it got wrong;
            // the line says why for whoever turned debug lines on.
            base::logDebug("ws: frame dropped: " + message.reason());
            continue;
        }
        if (message->Type == protocol::kTypeConfig || message->Type == protocol::kTypeConfigPatch) {
            auto assignments = std::move(message->Assignments).value_or(std::vector<protocol::AgentAssignmentConfig>{});
            base::logDebug("ws: " + message->Type + " received, assignments: " + std::to_string(assignments.size()));
            if (onConfig_) {
                onConfig_(std::move(assignments));
            }
        } else if (message->Type == protocol::kTypeSystemInfoRequest) {
            requestSystemInfo();
        }
    }
}

void Client::connectionFailed(const std::string& message) {
    agentStatus().connectionFailed(message);
    failures_.error(message);
}

void Client::requestSystemInfo() {
    if (!inventory_->owe()) {
        return;
    }
    try {
        startThread("system_info",
                    contained([inventory = inventory_] { inventory->reportOwed(); },
                              [](const std::string& what) { logLine("ws: system info report failed: " + what); }))
            .detach();
    } catch (const std::system_error& e) {
        // The requests go unanswered; the session goes on.
        inventory_->abandonOwed();
        logLine(std::string("ws: cannot start the system info report: ") + e.what());
    }
}

void Client::endRead(const std::string& error, const ConnectionLiveness& liveness) {
    if (leaving_) {
        // The goodbye (close 1001) was sent: the read ends as it should.
        base::logDebug("ws: read ended on a stop: " + error);
        return;
    }
    connectionFailed("ws: read error: " + error);
    if (!endedByCloseFrame(error)) {
        // Lines with nothing in doubt stay off the Event Log: a backend
        // that drops each connection at once would otherwise fill it.
        logLine(liveness.lossLine(),
                liveness.unconfirmed() > 0 ? base::LogReach::everywhere : base::LogReach::standardErrorOnly);
    }
}

void Client::heartbeatLoop(Conn conn, base::Signal done) {
    const base::AnyStop ended{stopCh_.token(), done.token()};
    base::Ticker ticker(options_.timings.heartbeatInterval);
    while (ticker.wait(ended.token())) {
        const auto encoded = protocol::encodeMessage(protocol::HeartbeatMessage(protocol::timestampNow()));
        if (!encoded) {
            continue;
        }
        (void)slot_.write(conn, *encoded);
        // The pong shows the backend itself alive, not only its host: the
        // heartbeat alone is acknowledged by the host's kernel even while
        // the backend is frozen.
        (void)conn->ping(options_.timings.writeDeadline);
    }
}

void Client::writeLoop(Conn conn, base::Signal done, std::shared_ptr<ConnectionLiveness> liveness) {
    const base::AnyStop ended{stopCh_.token(), done.token()};
    const Outbox::Draining draining(*outbox_);
    // One write carries what arrives within `writeGather` of the first
    // message, up to four queues' worth, and whatever else is queued by
    // then: a burst of results leaves in few writes and few wake-ups.
    // What waited for this connection has waited long enough: it leaves
    // at once, after the hello.
    const std::size_t writeUpTo = 4 * std::max<std::size_t>(1, outbox_->idleCapacity());
    const base::Clock::duration gatherFor(options_.timings.writeGather);
    base::Clock::duration gather = outbox_->size() > 0 ? base::Clock::duration::zero() : gatherFor;
    for (;;) {
        auto batch = outbox_->takeBatch(ended.token(), gather, writeUpTo);
        gather = gatherFor;
        if (batch.empty()) {
            return;
        }
        std::size_t results = 0;
        for (const auto& text : batch) {
            results += ConnectionLiveness::isResults(text) ? 1 : 0;
        }
        liveness->writing(results);
        const Status written = slot_.writeBatch(conn, std::move(batch));
        liveness->written();
        if (!written) {
            // The connection is gone (the reader says why): what is still
            // queued waits for the next one rather than being taken and
            // discarded here.
            conn->close();
            return;
        }
    }
}

} // namespace kestrune::session
