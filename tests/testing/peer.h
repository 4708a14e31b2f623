#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrune::testing {

// A real peer (a server in tests/peers/) running as a Linux process beside
// the test, also when the test itself runs under Wine.
//
// Every peer script takes --ready-file and --stop-file (see
// tests/peers/peerlib.py): it writes a JSON object with what it listens on to
// the ready file once it serves, and exits when the stop file appears, when
// its parent goes away, or on SIGTERM.
class Peer {
public:
    // Starts `/usr/bin/python3 tests/peers/<script> args...` and waits until
    // it is ready. Fails the current test (and returns null) when it is not
    // ready within `readyWithin`.
    static std::unique_ptr<Peer> startPython(const std::string& script, std::vector<std::string> args = {},
                                             std::chrono::seconds readyWithin = std::chrono::seconds(20));
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // What the peer wrote to its ready file.
    const nlohmann::json& info() const { return info_; }
    int port() const { return info_.value("port", 0); }
    // The peer's scratch directory (Unix path): ready and stop files live here.
    const std::string& dir() const { return dir_; }

    // Stops the peer and waits (briefly) for it to end. Idempotent.
    void stop();

    // Operating-system side of a peer, one implementation per platform.
    struct Process;

private:
    Peer() = default;
    std::unique_ptr<Process> process_;
    nlohmann::json info_;
    std::string dir_;
    bool stopped_ = false;
};

} // namespace kestrune::testing
