#include "agent/backend_probe.h"

#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/result.h"
#include "base/sync.h"
#include "engine/engine.h"
#include "engine/executor.h"
#include "protocol/codec.h"
#include "protocol/types.h"
#include "session/backend_url.h"
#include "session/host_identity.h"
#include "web/websocket.h"

namespace kestrune::agent {
namespace {

constexpr std::uint16_t kNormalClosure = 1000;

} // namespace

BackendProbe probeBackend(const std::string& wsURL, const std::string& token, const BackendProbeOptions& options) {
    // The connection runs on an engine of the probe's own: install runs no
    // other, and it lasts no longer than the probe.
    engine::Engine engine({.threads = 1});
    const web::ConnectionExecutor strand = boost::asio::make_strand(engine::executorOf(engine));
    // The session's own URL rule (the token in the query) and header.
    web::WebSocketDialOptions dial;
    dial.headers = {{"X-Agent-Token", token}};
    dial.handshakeTimeout = options.handshakeTimeout;
    dial.extraRootCAFile = options.extraRootCAFile;
    auto dialed = web::dialWebSocket(strand, session::dialURL(wsURL, token), dial);
    if (!dialed) {
        return {false, "dial failed: " + dialed.error()};
    }
    const std::shared_ptr<web::WebSocketConnection> conn = std::move(dialed).value();
    const auto hello = protocol::encodeMessage(protocol::HelloMessage(protocol::kProtocolVersion, session::hostname(),
                                                                      session::primaryLanIPv4(),
                                                                      session::collectRuntime(), std::nullopt));
    if (!hello) {
        conn->close();
        return {false, "hello not sent: " + hello.error()};
    }

    // What the connection tells, on the strand, for this thread to wait on.
    struct Outcome {
        std::promise<base::Status> written;
        base::Signal ended;
        std::mutex mu;
        std::optional<std::string> why; // guarded by mu
    };
    auto outcome = std::make_shared<Outcome>();
    auto writtenSoon = outcome->written.get_future();
    boost::asio::post(strand, [conn, outcome, text = *hello, deadline = options.handshakeTimeout] {
        conn->start([](std::string) {},
                    [outcome](base::Error why) {
                        {
                            std::lock_guard lock(outcome->mu);
                            outcome->why = std::move(why.message);
                        }
                        outcome->ended.fire();
                    });
        conn->write({text}, deadline, [outcome](base::Status status) { outcome->written.set_value(status); });
    });
    const auto closeAndWait = [&] {
        conn->closeGracefully(kNormalClosure, std::chrono::milliseconds(500));
        // The goodbye's deadline ends the connection however the backend
        // behaves, and the end handler always runs.
        base::waitForStop(outcome->ended.token());
    };
    if (auto written = writtenSoon.get(); !written) {
        closeAndWait();
        return {false, "hello not sent: " + written.error()};
    }
    // An end within the wait is the backend closing on the hello; a
    // connection still up when the wait ends means the session stands.
    const bool closedOnHello = !base::sleepFor(outcome->ended.token(), options.helloWait);
    closeAndWait();
    if (closedOnHello) {
        std::lock_guard lock(outcome->mu);
        return {false, "the backend closed the session on the hello: " + outcome->why.value_or("")};
    }
    return {true, "hello accepted"};
}

} // namespace kestrune::agent
