/*
 * Builds the messages the agent sends, one function per kind. Each starts from an empty message,
 * sets the type string and fills just the fields that belong to that kind, so the rest keep their
 * defaults. Arguments are taken by value and moved on, which spares a caller that passes
 * temporaries a copy of long lists.
 */
#include "protocol/types.h"

namespace kestrune::protocol {

AgentToServerMessage HelloMessage(std::string version, std::string hostname, std::string ipv4,
                                  std::optional<AgentHelloRuntime> runtime,
                                  std::optional<protocol::SystemReport> report) {
    AgentToServerMessage message;
    message.Type = kTypeHello;
    message.Version = std::move(version);
    message.Hostname = std::move(hostname);
    message.IPv4 = std::move(ipv4);
    message.Runtime = std::move(runtime);
    // Stays without a value when the caller has no report; SystemInfoReportMessage fills the same
    // field but always gives it one.
    message.SystemReport = std::move(report);
    return message;
}

AgentToServerMessage ResultsMessage(std::vector<CheckResultPayload> results) {
    AgentToServerMessage message;
    message.Type = kTypeResults;
    message.Results = std::move(results);
    return message;
}

AgentToServerMessage NetworkScanMessage(std::string at, std::vector<NetworkScanEntry> entries) {
    AgentToServerMessage message;
    message.Type = kTypeNetworkScan;
    message.At = std::move(at);
    message.Entries = std::move(entries);
    return message;
}

AgentToServerMessage HeartbeatMessage(std::string ts) {
    AgentToServerMessage message;
    message.Type = kTypeHeartbeat;
    message.Ts = std::move(ts);
    return message;
}

AgentToServerMessage SystemInfoReportMessage(SystemReport report) {
    AgentToServerMessage message;
    message.Type = kTypeSystemInfoReport;
    message.SystemReport = std::move(report);
    return message;
}

} // namespace kestrune::protocol
