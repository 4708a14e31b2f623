#include "session/client.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "base/deadline_call.h"
#include "base/log.h"
#include "base/sync.h"
#include "web/url.h"
#include "protocol/codec.h"
#include "protocol/timestamp.h"
#include "session/host_identity.h"
#include "session/status.h"

namespace kestrune::session {

using base::Error;
using base::logLine;
using base::Status;
using protocol::AgentToServerMessage;

// What outlives the client: the outbox and the inventory state that
// inventory tasks still use after the session has ended.
struct Client::Shared {
    Shared(const ClientOptions& options, std::shared_ptr<Outbox> queue)
        : outbox(std::move(queue)), inventoryReuse(options.inventoryReuse) {}

    const std::shared_ptr<Outbox> outbox;
    // The inventory, collected again only when the last one is older than
    // `reuseFor`: reconnects and requests in quick succession reuse it.
    protocol::SystemReport inventory(const std::function<protocol::SystemReport()>& collect) {
        {
            std::lock_guard lock(inventoryMu);
            if (lastInventory && base::Clock::now() - lastInventoryAt < inventoryReuse) {
                return *lastInventory;
            }
        }
        protocol::SystemReport fresh = collect ? collect() : protocol::SystemReport{};
        std::lock_guard lock(inventoryMu);
        lastInventory = fresh;
        lastInventoryAt = base::Clock::now();
        return fresh;
    }

    std::mutex inventoryMu;
    std::optional<protocol::SystemReport> lastInventory; // guarded by inventoryMu
    base::Clock::time_point lastInventoryAt{};           // guarded by inventoryMu
    const std::chrono::milliseconds inventoryReuse;

    // Inventory requests: how many await their report, and whether the
    // inventory thread runs (see requestSystemInfo).
    std::mutex reportsMu;
    std::size_t reportsOwed = 0; // guarded by reportsMu
    bool reporting = false;      // guarded by reportsMu
    std::mt19937_64 random{std::random_device{}()}; // session loop only
};

namespace {

constexpr std::uint16_t kGoingAway = 1001;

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

// The configured URL as it may be shown: any token parameter left out.
// The URL without a "user:password@" part, which such a URL is refused for
// anyway but must not reach the log on its way.
std::string withoutUserinfo(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto at = url.substr(start, end == std::string::npos ? std::string::npos : end - start).rfind('@');
    if (at == std::string::npos) {
        return url;
    }
    return url.substr(0, start) + url.substr(start + at + 1);
}

} // namespace

bool sendsTokenInClear(const std::string& wsURL) {
    const auto parts = web::parseURL(wsURL);
    if (!parts || parts->scheme != "ws") {
        return false;
    }
    const std::string& host = parts->host;
    return host != "localhost" && host != "::1" && host.rfind("127.", 0) != 0;
}

namespace {

std::string displayURL(const std::string& configured) {
    const std::string wsURL = withoutUserinfo(configured);
    const auto parts = web::parseURL(wsURL);
    if (!parts || !parts->hasQuery) {
        return wsURL;
    }
    std::string kept;
    std::string_view rest = parts->rawQuery;
    bool removed = false;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::string_view name = pair.substr(0, pair.find('='));
        if (name == "token" || web::parseQuery(pair).contains("token")) {
            removed = true;
        } else {
            if (!kept.empty()) {
                kept.push_back('&');
            }
            kept.append(pair);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    if (!removed) {
        return wsURL;
    }
    std::string out = wsURL.substr(0, parts->queryOffset);
    if (!kept.empty()) {
        out += "?" + kept;
    }
    if (parts->hasFragment) {
        out += "#" + parts->fragment;
    }
    return out;
}

} // namespace

AgentToServerMessage gatherHello(const std::function<protocol::SystemReport()>& collectReport) {
    const std::string ipv4 = primaryLanIPv4();
    protocol::AgentHelloRuntime runtime = collectRuntime();
    const std::string host = hostname();
    protocol::SystemReport report = collectReport ? collectReport() : protocol::SystemReport{};
    report.ProtocolVer = protocol::kProtocolVersion;
    report.ExternalIP = fetchExternalIP();
    report.LocalIPv4s = allLocalIPv4s().value_or(std::vector<std::string>{});
    return protocol::HelloMessage(protocol::kProtocolVersion, host, ipv4, std::move(runtime), std::move(report));
}

std::chrono::milliseconds reconnectDelayFor(std::int64_t attempt, double r, const ClientOptions& options) {
    double base = static_cast<double>(options.reconnectBase.count()) * std::pow(2.0, static_cast<double>(attempt));
    base = std::min(base, static_cast<double>(options.reconnectMax.count()));
    double delay = base + (2 * r - 1) * (options.reconnectJitter * base);
    delay = std::max(delay, static_cast<double>(options.reconnectMin.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(delay));
}

std::shared_ptr<Outbox> outboxFor(const ClientOptions& options) {
    if (options.outbox) {
        return options.outbox;
    }
    return std::make_shared<Outbox>(
        OutboxLimits{options.queueCapacity, options.connectedQueueMessages, options.connectedQueueBytes});
}

Client::Client(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options)
    : wsURL_(std::move(wsURL)), token_(std::move(token)), onConfig_(std::move(onConfig)),
      options_(std::move(options)), outbox_(outboxFor(options_)),
      shared_(std::make_shared<Shared>(options_, outbox_)) {}

Client::~Client() { Stop(); }

std::unique_ptr<Client> NewClient(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options) {
    return std::make_unique<Client>(std::move(wsURL), std::move(token), std::move(onConfig), std::move(options));
}

void Client::Send(AgentToServerMessage message) { outbox_->Send(std::move(message)); }

void Client::Stop() {
    std::call_once(stopOnce_, [this] {
        stopCh_.fire();
        // The goodbye starts here, without waiting for connMu_: a write
        // stalled on the transport holds it, and the goodbye's deadline
        // ends that write. Under abortMu_, so that the connection is never
        // released (and waited for) on this thread.
        std::lock_guard lock(abortMu_);
        if (abortable_) {
            abortable_->closeGracefully(kGoingAway, options_.goodbyeDeadline);
        }
    });
}

void Client::closeConn(bool goodbye) {
    Conn conn;
    {
        std::lock_guard lock(abortMu_);
        conn = std::move(abortable_);
    }
    if (conn) {
        if (goodbye) {
            conn->closeGracefully(kGoingAway, options_.goodbyeDeadline);
        }
        conn->close(); // wakes a write that holds connMu_, or leaves that to the goodbye's deadline
    }
    std::lock_guard lock(connMu_);
    if (conn_) {
        conn_->close();
        conn_.reset();
    }
}

template <class Body>
std::jthread Client::startThread(std::string_view task, Body body) {
    if (options_.beforeThreadStart) {
        options_.beforeThreadStart(task);
    }
    return std::jthread(std::move(body));
}

std::string Client::buildURL() const {
    const auto parts = web::parseURL(wsURL_);
    if (!parts) {
        return wsURL_;
    }
    web::QueryValues query = web::parseQuery(parts->rawQuery);
    query["token"] = {token_};
    std::string url = wsURL_.substr(0, parts->queryOffset) + "?" + web::encodeQuery(query);
    if (parts->hasFragment) {
        url += "#" + parts->fragment;
    }
    return url;
}

std::chrono::milliseconds Client::nextReconnectDelay() {
    const double r = options_.random ? options_.random()
                                     : std::uniform_real_distribution<double>(0.0, 1.0)(shared_->random);
    const auto delay = reconnectDelayFor(reconnectAttempt_, r, options_);
    reconnectAttempt_ = std::min(reconnectAttempt_ + 1, options_.maxReconnectAttempt);
    return delay;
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
            logConnectionFailure("ws: connect error: " + status.error());
        }
        if (!base::sleepFor(stopped.token(), nextReconnectDelay())) {
            return;
        }
    }
}

Status Client::connect(const base::Scope& ctx) {
    const base::AnyStop stopped{ctx.token(), stopCh_.token()};
    web::WebSocketDialOptions dial;
    dial.headers = {{"X-Agent-Token", token_}};
    dial.handshakeTimeout = options_.handshakeTimeout;
    dial.stop = stopped.token();
    dial.extraRootCAFile = options_.extraRootCAFile;
    dial.maxMessageBytes = options_.maxMessageBytes;
    const std::string url = buildURL();
    logLine("ws: connecting to " + displayURL(wsURL_));
    agentStatus().dialing(displayURL(wsURL_));
    auto dialed = web::dialWebSocket(url, dial);
    if (!dialed) {
        return Error{"dial: " + dialed.error()};
    }
    const Conn conn(std::move(dialed).value());
    {
        std::lock_guard lock(connMu_);
        conn_ = conn;
    }
    {
        std::lock_guard lock(abortMu_);
        abortable_ = conn;
    }
    logLine("ws: connected");

    // The back-off starts again only after a connection that proved itself:
    // the backend said something, or it lasted `healthyAfter`. A peer that
    // accepts and drops at once leaves it growing, so it cannot have the
    // agent gather a hello every second.
    heardFromBackend_ = false;
    const auto connectedAt = base::Clock::now();
    struct ResetBackOffIfHealthy {
        Client* client;
        base::Clock::time_point since;
        ~ResetBackOffIfHealthy() {
            if (client->heardFromBackend_.load() || base::Clock::now() - since >= client->options_.healthyAfter) {
                client->reconnectAttempt_ = 0;
            }
        }
    } resetBackOff{this, connectedAt};

    // Every way out ends the connection; one that a stop ends says goodbye.
    struct CloseOnExit {
        Client* client;
        const base::Scope& ctx;
        ~CloseOnExit() { client->closeConn(client->stopping(ctx)); }
    } closeOnExit{this, ctx};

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
        reader = startThread("reader", contained([this, conn, done] { readLoop(conn, done); },
                                                 [this, done](const std::string& what) mutable {
                                                     logConnectionFailure("ws: read error: " + what);
                                                     done.fire();
                                                 }));
        // A heartbeat or writer that fails closes the connection, and the
        // reader then ends the session: the next one starts them afresh.
        heartbeat = startThread("heartbeat", contained([this, conn, done] { heartbeatLoop(conn, done); },
                                                       [conn](const std::string& what) {
                                                           logLine("ws: heartbeat failed: " + what);
                                                           conn->close();
                                                       }));
        writer = startThread("writer", contained([this, conn, done] { writeLoop(conn, done); },
                                                 [conn](const std::string& what) {
                                                     logLine("ws: write task failed: " + what);
                                                     conn->close();
                                                 }));
    } catch (const std::system_error& e) {
        // The tasks that did start end with the connection, before they are joined.
        done.fire();
        closeConn(stopping(ctx));
        return Error{std::string("start tasks: ") + e.what()};
    }
    const base::AnyStop ended{ctx.token(), stopCh_.token(), done.token()};
    base::waitForStop(ended.token());
    // Closing ends the read (after the goodbye, on a stop); the other two
    // end on `done` or the stop signal.
    closeConn(stopping(ctx));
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
    std::function<AgentToServerMessage()> build = options_.buildHello;
    if (!build) {
        build = [shared = shared_, collect = options_.collectReport] {
            return gatherHello([&] { return shared->inventory(collect); });
        };
    }
    try {
        if (options_.beforeThreadStart) {
            options_.beforeThreadStart("hello");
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
    std::lock_guard lock(connMu_);
    return conn->writeText(*encoded, options_.writeDeadline);
}

Status Client::writeIfCurrent(const Conn& conn, const std::string& text) {
    std::lock_guard lock(connMu_);
    if (conn_ != conn) {
        return Error{"connection replaced"};
    }
    return conn->writeText(text, options_.writeDeadline);
}

Status Client::writeBatchIfCurrent(const Conn& conn, std::vector<std::string> texts) {
    std::lock_guard lock(connMu_);
    if (conn_ != conn) {
        return Error{"connection replaced"};
    }
    return conn->writeTexts(std::move(texts), options_.writeDeadline);
}

void Client::readLoop(Conn conn, base::Signal done) {
    for (;;) {
        auto frame = conn->read();
        if (!frame) {
            if (!stopCh_.fired()) { // a stop closes the connection under the read: no failure
                logConnectionFailure("ws: read error: " + frame.error());
            }
            done.fire();
            return;
        }
        heardFromBackend_ = true;
        auto message = protocol::decodeMessage(*frame);
        if (!message) {
            continue;
        }
        if (message->Type == protocol::kTypeConfig || message->Type == protocol::kTypeConfigPatch) {
            auto assignments =
                std::move(message->Assignments).value_or(std::vector<protocol::AgentAssignmentConfig>{});
            base::logDebug("ws: " + message->Type + " received, assignments: " + std::to_string(assignments.size()));
            if (onConfig_) {
                onConfig_(std::move(assignments));
            }
        } else if (message->Type == protocol::kTypeSystemInfoRequest) {
            requestSystemInfo();
        }
    }
}

void Client::logConnectionFailure(const std::string& message) {
    agentStatus().connectionFailed(message);
    const auto now = base::Clock::now();
    base::LogReach reach = base::LogReach::standardErrorOnly;
    {
        std::lock_guard lock(failureMu_);
        if (!failureForwardedAt_ || now - *failureForwardedAt_ >= options_.forwardedFailureEvery) {
            failureForwardedAt_ = now;
            reach = base::LogReach::everywhere;
        }
    }
    base::logError(message, reach);
}

// Inventories run one after the other on one thread: one in flight and one
// pending at most. A request that arrives while one is pending is answered
// by that pending report, which is gathered after it arrived. A flood of
// requests so costs one thread and two reports, not a thread and a process
// tree each.
void Client::requestSystemInfo() {
    Shared& shared = *shared_;
    {
        std::lock_guard lock(shared.reportsMu);
        if (shared.reportsOwed >= 2) {
            return;
        }
        ++shared.reportsOwed;
        if (shared.reporting) {
            return; // the running inventory thread takes this one up next
        }
        shared.reporting = true;
    }
    try {
        startThread("system_info", contained([shared = shared_, collect = options_.collectReport] {
                                                 reportSystemInfo(shared, collect);
                                             },
                                             [](const std::string& what) {
                                                 logLine("ws: system info report failed: " + what);
                                             }))
            .detach();
    } catch (const std::system_error& e) {
        // The requests go unanswered; the session goes on.
        {
            std::lock_guard lock(shared.reportsMu);
            shared.reportsOwed = 0;
            shared.reporting = false;
        }
        logLine(std::string("ws: cannot start the system info report: ") + e.what());
    }
}

void Client::heartbeatLoop(Conn conn, base::Signal done) {
    const base::AnyStop ended{stopCh_.token(), done.token()};
    base::Ticker ticker(options_.heartbeatInterval);
    while (ticker.wait(ended.token())) {
        const auto encoded = protocol::encodeMessage(protocol::HeartbeatMessage(protocol::timestampNow()));
        if (!encoded) {
            continue;
        }
        (void)writeIfCurrent(conn, *encoded);
    }
}

void Client::writeLoop(Conn conn, base::Signal done) {
    const base::AnyStop ended{stopCh_.token(), done.token()};
    const Outbox::Draining draining(*outbox_);
    // One write carries what arrives within `writeGather` of the first
    // message, up to four queues' worth, and whatever else is queued by
    // then: a burst of results leaves in few writes and few wake-ups.
    // What waited for this connection has waited long enough: it leaves
    // at once, after the hello.
    const std::size_t writeUpTo = 4 * std::max<std::size_t>(1, outbox_->idleCapacity());
    base::Clock::duration gather =
        outbox_->size() > 0 ? base::Clock::duration::zero() : base::Clock::duration(options_.writeGather);
    for (;;) {
        auto batch = outbox_->takeBatch(ended.token(), gather, writeUpTo);
        gather = options_.writeGather;
        if (batch.empty()) {
            return;
        }
        (void)writeBatchIfCurrent(conn, std::move(batch));
    }
}

void Client::reportSystemInfo(const std::shared_ptr<Shared>& shared,
                              const std::function<protocol::SystemReport()>& collectReport) {
    // Whatever ends this thread, the next request starts a new one.
    struct Done {
        Shared& shared;
        ~Done() {
            std::lock_guard lock(shared.reportsMu);
            shared.reportsOwed = 0;
            shared.reporting = false;
        }
    } done{*shared};
    for (;;) {
        shared->outbox->Send(protocol::SystemInfoReportMessage(shared->inventory(collectReport)));
        std::lock_guard lock(shared->reportsMu);
        if (--shared->reportsOwed == 0) {
            return;
        }
    }
}

} // namespace kestrune::session
