#pragma once

// Test side of tests/peers/ws_server.py and proxy_tinyproxy.py: start them,
// read what the backend saw, send it commands. Shared by the WebSocket
// facility tests and the session client tests.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/paths.h"
#include "testing/peer.h"
#include "testing/scoped_env.h"
#include "testing/trusted_ca.h"

namespace kestrune::testing {

class WsBackend {
public:
    // Starts ws_server.py with the given mode arguments; null (and a failed
    // test) when it does not come up.
    static std::unique_ptr<WsBackend> start(std::vector<std::string> args = {}) {
        auto peer = Peer::startPython("ws_server.py", std::move(args), std::chrono::seconds(30));
        if (!peer) {
            return nullptr;
        }
        return std::unique_ptr<WsBackend>(new WsBackend(std::move(peer)));
    }

    int port() const { return peer_->port(); }
    // Where it listens: 127.0.0.1, or with --netns its address behind the veth.
    std::string host() const { return peer_->info().value("host", "127.0.0.1"); }
    // The process that serves (to stop and continue it, say).
    int pid() const { return peer_->info().value("pid", 0); }
    std::string url(const std::string& host = "", const std::string& path = "/agent/ws") const {
        return "ws://" + (host.empty() ? this->host() : host) + ":" + std::to_string(port()) + path;
    }
    std::string wssURL(const std::string& host = "localhost", const std::string& path = "/agent/ws") const {
        return "wss://" + host + ":" + std::to_string(port()) + path;
    }
    // The test CA of a --tls backend, as this platform opens files.
    std::string caFile() const { return hostPath(peer_->info().value("ca", "")); }
    const std::string& dir() const { return peer_->dir(); }
    // With --ip-echo TEXT: a URL whose GET answers TEXT.
    std::string ipEchoURL() const {
        return "http://127.0.0.1:" + std::to_string(peer_->info().value("ip_echo_port", 0)) + "/";
    }

    std::vector<nlohmann::json> events() const {
        std::vector<nlohmann::json> out;
        std::istringstream lines(readFile(hostPath(peer_->dir() + "/events.jsonl")));
        std::string line;
        while (std::getline(lines, line)) {
            auto event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded()) {
                out.push_back(std::move(event));
            }
        }
        return out;
    }

    // Events of one kind ("connect", "message", "pong", "closed").
    std::vector<nlohmann::json> events(const std::string& kind) const {
        std::vector<nlohmann::json> out;
        for (auto& event : events()) {
            if (event.value("event", "") == kind) {
                out.push_back(std::move(event));
            }
        }
        return out;
    }

    // Polls until `done` holds for the events of `kind`; true when it did.
    bool waitFor(const std::string& kind, const std::function<bool(const std::vector<nlohmann::json>&)>& done,
                 std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        do {
            if (done(events(kind))) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return done(events(kind));
    }
    bool waitForCount(const std::string& kind, std::size_t count,
                      std::chrono::milliseconds within = std::chrono::seconds(10)) const {
        return waitFor(
            kind, [count](const auto& list) { return list.size() >= count; }, within);
    }

    // The texts of the messages received so far, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& event : events("message")) {
            out.push_back(event.value("data", ""));
        }
        return out;
    }

    // Runs a command against the newest connection (see ws_server.py).
    void command(const nlohmann::json& cmd) {
        const std::string base = peer_->dir() + "/cmd/" + std::to_string(1000000 + ++commands_);
        {
            std::ofstream out(hostPath(base + ".tmp"), std::ios::binary);
            out << cmd.dump();
        }
        std::error_code ec;
        std::filesystem::rename(hostPath(base + ".tmp"), hostPath(base + ".json"), ec);
        ASSERT_FALSE(ec) << ec.message();
    }

private:
    explicit WsBackend(std::unique_ptr<Peer> peer) : peer_(std::move(peer)) {}
    std::unique_ptr<Peer> peer_;
    int commands_ = 0;
};

} // namespace kestrune::testing
