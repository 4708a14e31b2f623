#pragma once

// A small SNMPv2c GET client over a connected UDP socket: one request with
// retries, each attempt under its own request id and time limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/snmp_ber.h"
#include "base/result.h"
#include "base/stop.h"
#include "platform/udp_socket.h"

namespace kestrune::check {

// Agents commonly refuse or truncate larger requests, so the client does
// not send them at all.
inline constexpr std::size_t kSnmpMaxOids = 60;

// The community of assignments that name none: the setting
// AGENT_SNMP_COMMUNITY, "public" when unset or empty.
inline constexpr const char* kCommunitySetting = "AGENT_SNMP_COMMUNITY";
std::string defaultCommunity();

struct SnmpClientOptions {
    std::string host;
    std::uint16_t port = 161;
    std::string community;
    // Time limit of one attempt; zero or less means every attempt times out
    // at once.
    std::chrono::nanoseconds timeout = std::chrono::seconds(5);
    int retries = 1;
    std::size_t maxOids = kSnmpMaxOids;
    // Request id before the first attempt; random in [0, 2^31 - 2] when unset.
    std::optional<std::uint32_t> startRequestId;
};

class SnmpClient {
public:
    // Resolves the host and opens the socket. Errors begin with
    // "error establishing connection to host: ".
    static base::Result<SnmpClient> connect(SnmpClientOptions options, base::StopToken stop = {});

    // Sends one GetRequest for `oids` (up to `retries` + 1 attempts) and gives
    // the first response that answers one of its attempts. The response's
    // error-status is the caller's business.
    base::Result<SnmpResponse> get(const std::vector<std::string>& oids, base::StopToken stop = {});

private:
    SnmpClient(SnmpClientOptions options, platform::UdpSocket socket);

    SnmpClientOptions options_;
    platform::UdpSocket socket_;
    std::uint32_t requestId_;
};

} // namespace kestrune::check
