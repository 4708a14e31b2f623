#pragma once

// Test side of tests/peers/http_target.py, shared by the HTTP client and the
// HTTP check tests.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/http_client.h"
#include "testing/paths.h"
#include "testing/peer.h"

namespace kestrune::testing {

class HttpTarget {
public:
    static std::unique_ptr<HttpTarget> start() {
        auto peer = Peer::startPython("http_target.py", {}, std::chrono::seconds(30));
        if (!peer) {
            return nullptr;
        }
        return std::unique_ptr<HttpTarget>(new HttpTarget(std::move(peer)));
    }

    int port() const { return peer_->port(); }
    int tlsPort() const { return peer_->info().value("tls_port", 0); }
    // The test CA, as this platform opens files (what TrustedTestCA takes).
    std::string caFile() const { return hostPath(peer_->info().value("ca", "")); }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port()) + path;
    }
    // Its certificate names localhost only.
    std::string tlsURL(const std::string& path, const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(tlsPort()) + path;
    }

    // A JSON answer of the target (/log, /stats, /echo), fetched directly.
    nlohmann::json fetch(const std::string& path) const {
        web::HttpRequest request;
        request.url = url(path);
        request.readBody = true;
        request.maxBodyBytes = 1 << 20;
        auto response = web::httpRequest(request);
        if (!response) {
            ADD_FAILURE() << "fetch " << path << ": " << response.error();
            return nullptr;
        }
        auto parsed = nlohmann::json::parse(response->body, nullptr, false);
        return parsed.is_discarded() ? nlohmann::json() : parsed;
    }

    // Every request the target has seen, as [method, target] pairs.
    nlohmann::json requests() const { return fetch("/log"); }

private:
    explicit HttpTarget(std::unique_ptr<Peer> peer) : peer_(std::move(peer)) {}
    std::unique_ptr<Peer> peer_;
};

} // namespace kestrune::testing
