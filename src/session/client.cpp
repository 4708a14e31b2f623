#include "session/client.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/strand.hpp>

#include "base/deadline_call.h"
#include "base/log.h"
#include "base/sync.h"
#include "engine/executor.h"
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
      ownEngine_(options_.engine ? nullptr : std::make_unique<engine::Engine>(engine::EngineOptions{.threads = 1})),
      engine_(options_.engine ? options_.engine : ownEngine_.get()), outbox_(outboxFor(options_)),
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
        // The session loop wakes on it and posts the goodbye.
        stopCh_.fire();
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
    const web::ConnectionExecutor strand = boost::asio::make_strand(engine::executorOf(*engine_));
    auto dialed = web::dialWebSocket(strand, dialURL(wsURL_, token_), dial);
    if (!dialed) {
        return Error{"dial: " + dialed.error()};
    }
    const std::shared_ptr<web::WebSocketConnection> conn = std::move(dialed).value();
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

    auto hello = helloText(stopped.token());
    if (!hello || stopping(ctx)) {
        // A stop says goodbye, also before the connection was started; the
        // handle's end leaves the goodbye to finish by its deadline.
        if (stopping(ctx)) {
            conn->closeGracefully(kGoingAway, options_.timings.goodbyeDeadline);
        } else {
            conn->close();
        }
        return hello ? Status::success() : Status(Error{"send hello: " + hello.error()});
    }

    const auto link = std::make_shared<Link>(strand, conn, outbox_, options_.timings, liveness, linkHandlers());
    link->start(std::move(*hello));
    if (!link->waitForEnd(stopped.token())) {
        // A stop: the goodbye follows whatever write is under way, and its
        // deadline ends the connection should the backend not answer.
        leaving_ = true;
        link->sayGoodbye();
        link->waitForEnd();
    }
    if (const auto failed = link->helloFailure()) {
        return stopping(ctx) ? Status::success() : Status(Error{"send hello: " + *failed});
    }
    return Status::success();
}

bool Client::stopping(const base::Scope& ctx) const {
    // Asked of the sources themselves: a token derived from them (AnyStop)
    // may wake a waiter before it reads as stopped itself.
    return ctx.cancelled() || stopCh_.fired();
}

base::Result<std::string> Client::helloText(base::StopToken stop) {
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
    auto encoded = protocol::encodeMessage(gathered.value());
    if (!encoded) {
        return Error{encoded.error()};
    }
    return std::move(*encoded);
}

LinkHandlers Client::linkHandlers() {
    LinkHandlers handlers;
    handlers.onMessage = [this](std::string frame) { onMessage(std::move(frame)); };
    handlers.onFault = [this](const std::string& line) { connectionFailed(line); };
    handlers.onHelloWritten = [] { agentStatus().connected(); };
    handlers.onEnd = [this](const LinkEnd& end, const ConnectionLiveness& liveness) { endRead(end, liveness); };
    return handlers;
}

void Client::onMessage(std::string frame) {
    heardFromBackend_ = true;
    auto message = protocol::decodeMessage(frame);
    if (!message) {
        // Dropped whole, as the backend expects of a frame it got wrong;
        // the line says why for whoever turned debug lines on.
        base::logDebug("ws: frame dropped: " + message.reason());
        return;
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

void Client::endRead(const LinkEnd& end, const ConnectionLiveness& liveness) {
    if (!end.helloWritten || end.told) {
        return; // the session loop or the fault's own line says what went wrong
    }
    if (leaving_) {
        // The goodbye (close 1001) was sent: the connection ends as it should.
        base::logDebug("ws: read ended on a stop: " + end.why);
        return;
    }
    connectionFailed("ws: read error: " + end.why);
    if (!endedByCloseFrame(end.why)) {
        // Lines with nothing in doubt stay off the Event Log: a backend
        // that drops each connection at once would otherwise fill it.
        logLine(liveness.lossLine(),
                liveness.unconfirmed() > 0 ? base::LogReach::everywhere : base::LogReach::standardErrorOnly);
    }
}

} // namespace kestrune::session
