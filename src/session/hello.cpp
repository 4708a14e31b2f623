/*
 * Gathers the host facts one after another on the calling thread and packs them into one hello
 * message.
 */
#include "session/hello.h"

#include <utility>

#include "session/host_identity.h"

namespace kestrune::session {

protocol::AgentToServerMessage gatherHello(const CollectReport& collectReport,
                                           const std::vector<std::string>& ipEchoEndpoints) {
    const std::string ipv4 = primaryLanIPv4();
    protocol::AgentHelloRuntime runtime = collectRuntime();
    const std::string host = hostname();
    protocol::SystemReport report = collectReport ? collectReport() : protocol::SystemReport{};
    // Set after collecting, so that this and the address fields below replace whatever the
    // collector put there.
    report.ProtocolVer = protocol::kProtocolVersion;
    ExternalIPOptions echo;
    echo.endpoints = ipEchoEndpoints;
    report.ExternalIP = fetchExternalIP(echo);
    // No list (interfaces unreadable or no usable address) becomes an empty one.
    report.LocalIPv4s = allLocalIPv4s().value_or(std::vector<std::string>{});
    return protocol::HelloMessage(protocol::kProtocolVersion, host, ipv4, std::move(runtime), std::move(report));
}

} // namespace kestrune::session
