#pragma once

// One dial of the backend with the settings install is about to store, so an
// administrator learns of a wrong URL, a revoked token or an untrusted
// certificate before the working settings are replaced.

#include <chrono>
#include <string>

namespace kestrune::agent {

struct BackendProbeOptions {
    std::chrono::milliseconds handshakeTimeout{15000};
    // After the hello, how long the backend has to close the connection on
    // it (a backend that refuses an agent says so at once).
    std::chrono::milliseconds helloWait{2000};
    // Tests only: one more trusted root CA (see WebSocketDialOptions).
    std::string extraRootCAFile;
};

struct BackendProbe {
    bool accepted = false;
    // One line: "hello accepted by URL", or what failed and why.
    std::string text;
};

// Dials `wsURL` with `token` as the session does, sends a hello (host name,
// addresses and runtime, no inventory), waits helloWait for the backend's
// answer or close, and closes normally. Never shows the token.
BackendProbe probeBackend(const std::string& wsURL, const std::string& token, const BackendProbeOptions& options = {});

} // namespace kestrune::agent
