#include "agent/backend_probe.h"

#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "base/result.h"
#include "base/sync.h"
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
    // The session's own URL rule (the token in the query) and header.
    web::WebSocketDialOptions dial;
    dial.headers = {{"X-Agent-Token", token}};
    dial.handshakeTimeout = options.handshakeTimeout;
    dial.extraRootCAFile = options.extraRootCAFile;
    auto dialed = web::dialWebSocket(session::dialURL(wsURL, token), dial);
    if (!dialed) {
        return {false, "dial failed: " + dialed.error()};
    }
    const std::shared_ptr<web::WebSocketConnection> conn(std::move(dialed).value());
    const auto hello = protocol::encodeMessage(protocol::HelloMessage(protocol::kProtocolVersion, session::hostname(),
                                                                      session::primaryLanIPv4(),
                                                                      session::collectRuntime(), std::nullopt));
    if (!hello) {
        conn->close();
        return {false, "hello not sent: " + hello.error()};
    }
    if (auto written = conn->writeText(*hello, options.handshakeTimeout); !written) {
        conn->close();
        return {false, "hello not sent: " + written.error()};
    }
    // A read that fails within the wait is the backend closing on the hello;
    // one still pending when the wait ends means the session stands.
    base::Signal answered;
    std::optional<base::Result<std::string>> frame;
    std::thread reader([&] {
        try {
            frame.emplace(conn->read());
        } catch (const std::exception& error) {
            frame.emplace(base::Error{error.what()});
        }
        answered.fire();
    });
    const bool closedOnHello = !base::sleepFor(answered.token(), options.helloWait) && frame && !*frame;
    conn->closeGracefully(kNormalClosure, std::chrono::milliseconds(500));
    conn->close();
    reader.join();
    if (closedOnHello) {
        return {false, "the backend closed the session on the hello: " + frame->error()};
    }
    return {true, "hello accepted"};
}

} // namespace kestrune::agent
