#include "ws/client.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "platform/log.h"
#include "platform/sync.h"
#include "platform/url.h"
#include "protocol/codec.h"
#include "protocol/timestamp.h"
#include "sysinfo/collector.h"
#include "ws/host_identity.h"

namespace kestrune::ws {

using platform::Error;
using platform::logLine;
using platform::Status;
using protocol::AgentToServerMessage;

// What outlives the client: the queue that inventory tasks still feed after
// the session has ended.
//
// Messages are queued already encoded: each sender pays for its own message,
// whose parts are then freed on the thread that made them, and the writer
// only hands text on. A message that cannot be encoded is dropped here, as
// the writer would drop it, with the same log line.
struct Client::Shared {
    Shared(std::size_t capacity, std::chrono::milliseconds sendWait_) : queue(capacity), sendWait(sendWait_) {}

    void send(const AgentToServerMessage& message) {
        auto encoded = protocol::encodeMessage(message);
        if (!encoded) {
            logLine("ws: marshal error: " + encoded.error());
            return;
        }
        std::string text = std::move(*encoded);
        bool queued = false;
        if (draining.load() && !congested.load()) {
            queued = queue.pushFor(std::move(text), sendWait);
            // A writer that frees no room in that time is stalled: later
            // messages are dropped at once until it takes some again.
            congested = !queued;
        } else {
            queued = queue.tryPush(std::move(text));
        }
        if (!queued) {
            logLine("ws: send channel full, dropping message");
        }
    }

    platform::BoundedQueue<std::string> queue; // encoded messages
    const std::chrono::milliseconds sendWait;
    std::atomic<bool> draining{false};  // a connection's writer takes from the queue
    std::atomic<bool> congested{false}; // a wait for room ran out
    std::mt19937_64 random{std::random_device{}()}; // session loop only
};

namespace {

// The configured URL as it may be shown: any token parameter left out.
std::string displayURL(const std::string& wsURL) {
    const auto parts = platform::parseURL(wsURL);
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
        if (name == "token" || platform::parseQuery(pair).contains("token")) {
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

AgentToServerMessage gatherHello() {
    const std::string ipv4 = primaryLanIPv4();
    protocol::AgentHelloRuntime runtime = collectRuntime();
    const std::string host = hostname();
    protocol::SystemReport report = sysinfo::CollectSystemReport();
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

Client::Client(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options)
    : wsURL_(std::move(wsURL)), token_(std::move(token)), onConfig_(std::move(onConfig)),
      options_(std::move(options)), shared_(std::make_shared<Shared>(options_.queueCapacity, options_.sendWait)) {}

Client::~Client() { Stop(); }

std::unique_ptr<Client> NewClient(std::string wsURL, std::string token, OnConfig onConfig, ClientOptions options) {
    return std::make_unique<Client>(std::move(wsURL), std::move(token), std::move(onConfig), std::move(options));
}

void Client::Send(AgentToServerMessage message) { shared_->send(message); }

void Client::Stop() {
    std::call_once(stopOnce_, [this] {
        stopCh_.fire();
        // The connection ends here without waiting for connMu_: a write
        // stalled on the transport holds it, and closing wakes that write.
        Conn conn;
        {
            std::lock_guard lock(abortMu_);
            conn = abortable_;
        }
        if (conn) {
            conn->close();
        }
    });
}

void Client::closeConn() {
    Conn conn;
    {
        std::lock_guard lock(abortMu_);
        conn = std::move(abortable_);
    }
    if (conn) {
        conn->close(); // wakes a write that holds connMu_
    }
    std::lock_guard lock(connMu_);
    if (conn_) {
        conn_->close();
        conn_.reset();
    }
}

std::string Client::buildURL() const {
    const auto parts = platform::parseURL(wsURL_);
    if (!parts) {
        return wsURL_;
    }
    platform::QueryValues query = platform::parseQuery(parts->rawQuery);
    query["token"] = {token_};
    std::string url = wsURL_.substr(0, parts->queryOffset) + "?" + platform::encodeQuery(query);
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

void Client::Run(const platform::Scope& ctx) {
    const platform::AnyStop stopped{ctx.token(), stopCh_.token()};
    while (!stopped.token().stop_requested()) {
        const Status status = connect(ctx);
        if (!status) {
            logLine("ws: connect error: " + status.error());
        }
        if (!platform::sleepFor(stopped.token(), nextReconnectDelay())) {
            return;
        }
    }
}

Status Client::connect(const platform::Scope& ctx) {
    const platform::AnyStop stopped{ctx.token(), stopCh_.token()};
    platform::WebSocketDialOptions dial;
    dial.headers = {{"X-Agent-Token", token_}};
    dial.handshakeTimeout = options_.handshakeTimeout;
    dial.stop = stopped.token();
    dial.extraRootCAFile = options_.extraRootCAFile;
    const std::string url = buildURL();
    logLine("ws: connecting to " + displayURL(wsURL_));
    auto dialed = platform::dialWebSocket(url, dial);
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
    reconnectAttempt_ = 0;
    logLine("ws: connected");

    struct CloseOnExit {
        Client* client;
        ~CloseOnExit() { client->closeConn(); }
    } closeOnExit{this};

    if (stopCh_.fired()) {
        return Status::success(); // Stop came while the connection was being stored
    }
    if (const Status hello = sendHello(conn, stopped.token()); !hello) {
        return Error{"send hello: " + hello.error()};
    }

    platform::Signal done;
    std::jthread reader([this, conn, done] { readLoop(conn, done); });
    std::jthread heartbeat([this, conn, done] { heartbeatLoop(conn, done); });
    std::jthread writer([this, conn, done] { writeLoop(conn, done); });
    const platform::AnyStop ended{ctx.token(), stopCh_.token(), done.token()};
    platform::waitForStop(ended.token());
    // Closing ends the read; the other two end on `done` or the stop signal.
    closeConn();
    return Status::success();
}

Status Client::sendHello(const Conn& conn, platform::StopToken stop) {
    // The facts are gathered on a task of their own: an inventory and the
    // external address lookups can take many seconds, and a stop must not
    // wait for them.
    struct Gathering {
        std::mutex mu;
        platform::StopCondition cv;
        std::optional<AgentToServerMessage> hello;
    };
    auto gathering = std::make_shared<Gathering>();
    std::function<AgentToServerMessage()> build = options_.buildHello ? options_.buildHello : gatherHello;
    std::thread([gathering, build = std::move(build)] {
        AgentToServerMessage hello = build();
        std::lock_guard lock(gathering->mu);
        gathering->hello = std::move(hello);
        gathering->cv.notify_all();
    }).detach();
    std::optional<AgentToServerMessage> hello;
    {
        std::unique_lock lock(gathering->mu);
        if (!gathering->cv.wait(lock, stop, [&] { return gathering->hello.has_value(); })) {
            return Error{"context canceled"};
        }
        hello = std::move(gathering->hello);
    }
    const auto encoded = protocol::encodeMessage(*hello);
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

void Client::readLoop(Conn conn, platform::Signal done) {
    for (;;) {
        auto frame = conn->read();
        if (!frame) {
            logLine("ws: read error: " + frame.error());
            done.fire();
            return;
        }
        auto message = protocol::decodeMessage(*frame);
        if (!message) {
            continue;
        }
        if (message->Type == "config" || message->Type == "config_patch") {
            if (onConfig_) {
                onConfig_(std::move(message->Assignments).value_or(std::vector<protocol::AgentAssignmentConfig>{}));
            }
        } else if (message->Type == "system_info_request") {
            std::thread([shared = shared_] { handleSystemInfoRequest(shared); }).detach();
        }
    }
}

void Client::heartbeatLoop(Conn conn, platform::Signal done) {
    const platform::AnyStop ended{stopCh_.token(), done.token()};
    platform::Ticker ticker(options_.heartbeatInterval);
    while (ticker.wait(ended.token())) {
        AgentToServerMessage beat;
        beat.Type = "heartbeat";
        beat.Ts = protocol::timestampNow();
        const auto encoded = protocol::encodeMessage(beat);
        if (!encoded) {
            continue;
        }
        (void)writeIfCurrent(conn, *encoded);
    }
}

void Client::writeLoop(Conn conn, platform::Signal done) {
    const platform::AnyStop ended{stopCh_.token(), done.token()};
    struct Draining {
        Shared& shared;
        explicit Draining(Shared& s) : shared(s) { shared.draining = true; }
        ~Draining() { shared.draining = false; }
    } draining(*shared_);
    // One write carries what arrives within `writeGather` of the first
    // message, up to four queues' worth: a burst of results leaves in one
    // write, and the queue takes the burst without the writer waking to make
    // room (see popBatch).
    const std::size_t writeUpTo = 4 * std::max<std::size_t>(1, options_.queueCapacity);
    for (;;) {
        auto batch = shared_->queue.popBatch(ended.token(), options_.writeGather, writeUpTo);
        if (batch.empty()) {
            return;
        }
        shared_->congested = false;
        (void)writeBatchIfCurrent(conn, std::move(batch));
    }
}

void Client::handleSystemInfoRequest(const std::shared_ptr<Shared>& shared) {
    AgentToServerMessage report;
    report.Type = "system_info_report";
    report.SystemReport = sysinfo::CollectSystemReport();
    shared->send(std::move(report));
}

} // namespace kestrune::ws
