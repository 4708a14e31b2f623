#pragma once

// Puts an HTTP check in flight on a running agent: the backend hands it one
// assignment against the target's silent path, which never answers.

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/websocket_test_peer.h"
#include "testing/http_target.h"

namespace kestrune::testing {

// True once the target has seen the check's request.
inline bool startASilentHttpCheck(WsBackend& backend, const HttpTarget& target) {
    const nlohmann::json assignment = {{"assignmentId", "slow"},
                                       {"targetId", "t"},
                                       {"intervalSec", 60},
                                       {"targetType", "http"},
                                       {"config", {{"url", target.url("/silent")}}}};
    backend.command({{"send", nlohmann::json{{"type", "config"}, {"assignments", {assignment}}}.dump()}});
    const auto seen = [&] { return target.requests().dump().find("/silent") != std::string::npos; };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!seen() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen();
}

} // namespace kestrune::testing
