#pragma once

// What the session client's tests share: a real WebSocket backend on
// loopback (tests/peers/ws_server.py), the client's log lines, a client's
// session loop on a thread of its own, and small message helpers.

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "protocol/types.h"
#include "session/client.h"
#include "testing/websocket_test_peer.h"

namespace kestrune::session::harness {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Ms = std::chrono::milliseconds;

inline const std::string kToken = "tok en+/&=secret";
inline const std::string kTokenQuery = "tok+en%2B%2F%26%3Dsecret";

// Every line the client logs, with the moment it was logged.
class Logs {
public:
    Logs()
        : capture_([this](std::string_view line) {
              std::lock_guard lock(mu_);
              lines_.push_back({std::chrono::steady_clock::now(), std::string(line)});
          }) {}

    struct Line {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };
    std::vector<Line> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    std::vector<Line> containing(const std::string& part) const {
        std::vector<Line> out;
        for (auto& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                out.push_back(line);
            }
        }
        return out;
    }
    bool waitFor(const std::string& part, std::size_t count, Ms within = 10s) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (containing(part).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    base::LogCapture capture_;
};

// A quick hello, for tests about what follows it.
inline ClientOptions quickOptions() {
    ClientOptions options;
    options.seams.buildHello = [] {
        return protocol::HelloMessage(protocol::kProtocolVersion, "test-host", "", std::nullopt, std::nullopt);
    };
    return options;
}

// A quick hello and quick redials, for tests that end connections on purpose.
inline ClientOptions quickRedialOptions() {
    ClientOptions options = quickOptions();
    options.backoff.base = 50ms;
    options.backoff.min = 50ms;
    options.backoff.max = 200ms;
    return options;
}

// Runs a client's session loop on a thread of its own.
class Running {
public:
    Running(Client& client, base::Scope ctx = {}) : client_(client), ctx_(std::move(ctx)) {
        thread_ = std::thread([this] {
            client_.Run(ctx_);
            returned_.set_value();
        });
    }
    ~Running() {
        client_.Stop();
        thread_.join();
    }
    // True when Run returns within `within`.
    bool returnsWithin(Ms within) { return future_.wait_for(within) == std::future_status::ready; }
    const base::Scope& ctx() const { return ctx_; }

private:
    Client& client_;
    base::Scope ctx_;
    std::promise<void> returned_;
    std::future<void> future_ = returned_.get_future();
    std::thread thread_;
};

inline protocol::AgentToServerMessage result(int n, std::string detail = {}) {
    protocol::CheckResultPayload payload;
    payload.AssignmentID = "a" + std::to_string(n);
    payload.TargetID = "t";
    payload.Ts = "2026-12-15T06:00:00Z";
    payload.Status = protocol::kStatusOK;
    if (!detail.empty()) {
        payload.Detail = Json{{"blob", std::move(detail)}};
    }
    return protocol::ResultsMessage({payload});
}

inline std::string typeOf(const std::string& text) { return Json::parse(text, nullptr, false).value("type", ""); }

// The assignment IDs of the results among `messages`, in order.
inline std::vector<std::string> resultIDs(const std::vector<std::string>& messages) {
    std::vector<std::string> ids;
    for (const auto& message : messages) {
        if (typeOf(message) == "results") {
            ids.push_back(Json::parse(message)["results"][0].value("assignmentId", ""));
        }
    }
    return ids;
}

inline std::vector<std::string> idsFor(int first, int count) {
    std::vector<std::string> ids;
    for (int i = first; i < first + count; ++i) {
        ids.push_back("a" + std::to_string(i));
    }
    return ids;
}

inline std::system_error threadStartFailure() {
    return std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start");
}

// What reaches the log forwarder (the Event Log on Windows).
class Forwarded {
public:
    Forwarded()
        : forwarding_([this](base::LogLevel level, std::string_view message) {
              std::lock_guard lock(mu_);
              lines_.emplace_back(level, std::string(message));
          }) {}
    std::vector<std::string> at(base::LogLevel level, const std::string& part) const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& [lineLevel, text] : lines_) {
            if (lineLevel == level && text.find(part) != std::string::npos) {
                out.push_back(text);
            }
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::pair<base::LogLevel, std::string>> lines_;
    base::LogForwarding forwarding_;
};
} // namespace kestrune::session::harness
