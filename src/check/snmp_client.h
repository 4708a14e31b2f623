#pragma once

// A small SNMPv2c GET client over a connected UDP socket on the check
// engine: one request with retries, each attempt under its own request id and
// time limit. Nothing waits on a thread while the agent answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/snmp_ber.h"
#include "base/result.h"
#include "base/stop.h"
#include "engine/engine.h"

namespace kestrune::check {

// Agents commonly refuse or truncate larger requests, so the client does
// not send them at all.
inline constexpr std::size_t kSnmpMaxOids = 60;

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

using SnmpDone = std::function<void(base::Result<SnmpResponse>)>;

// Resolves the host, opens a UDP socket on the engine and sends one
// GetRequest for `oids` (up to `retries` + 1 attempts, each under its own
// request id and time limit); `done` gets the first response that answers one
// of the attempts. The response's error-status is the caller's business.
// Errors of the set-up begin with "snmp connect: error establishing
// connection to host: ", the others with "snmp get: ".
void startSnmpGet(engine::Engine& engine, SnmpClientOptions options, std::vector<std::string> oids,
                  base::StopToken stop, SnmpDone done);

} // namespace kestrune::check
