#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "web/http_client.h"
#include "os/env.h"
#include "os/process.h"
#include "testing/paths.h"
#include "testing/peer.h"
#include "testing/scoped_env.h"
#include "session/host_identity.h"

namespace kestrune::session {
namespace {

using kestrune::testing::ScopedEnv;

// Set in the copy of this test that runs the lookup in a fresh process: the
// CA to trust and the endpoints to ask.
constexpr const char* kChildVariable = "KESTRUNE_TEST_LEAN_LOOKUP_CA";
constexpr const char* kChildEndpointsVariable = "KESTRUNE_TEST_LEAN_LOOKUP_ENDPOINTS";

bool libcurlMapped() { return kestrune::testing::readFile("/proc/self/maps").find("libcurl") != std::string::npos; }

// The public-address lookup runs at every hello, also in agents that run no
// HTTP check: it must not bring libcurl and its dependencies into memory.
TEST(ExternalIPLean, LookupNeverLoadsLibcurl) {
    if (const char* ca = std::getenv(kChildVariable)) {
        // The child: a process of its own, where nothing else has run.
        ExternalIPOptions options;
        options.trustedCaFile = ca;
        std::string answers;
        for (const auto& endpoint : ipEchoEndpoints(os::envValue(kChildEndpointsVariable))) { // one HTTPS, one plain
            options.endpoints = {endpoint};
            answers += fetchExternalIP(options) + ";";
        }
        std::cout << "lookup: " << answers << " libcurl mapped: " << (libcurlMapped() ? "yes" : "no") << "\n";
        return;
    }

    auto peer = kestrune::testing::Peer::startPython("ip_echo.py");
    ASSERT_NE(peer, nullptr);
    const std::string https = "https://localhost:" + std::to_string(peer->port()) + "/answer?body=192.0.2.61";
    const std::string plain =
        "http://127.0.0.1:" + std::to_string(peer->info().value("plain_port", 0)) + "/answer?body=192.0.2.62";
    std::string self(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    ASSERT_GT(length, 0);
    self.resize(static_cast<std::size_t>(length));
    std::string output;
    {
        ScopedEnv child(kChildVariable, peer->info().value("ca", ""));
        ScopedEnv urls(kChildEndpointsVariable, https + "," + plain);
        auto ran = os::runProcess(self, {"--gtest_filter=ExternalIPLean.LookupNeverLoadsLibcurl"});
        ASSERT_TRUE(ran) << ran.error();
        output = *ran;
    }
    EXPECT_NE(output.find("lookup: 192.0.2.61;192.0.2.62; libcurl mapped: no"), std::string::npos) << output;

    // The check itself sees libcurl once an exchange on it has run.
    web::HttpRequest request;
    request.url = plain;
    auto response = web::httpRequest(request);
    ASSERT_TRUE(response) << response.error();
    EXPECT_TRUE(libcurlMapped());
}

} // namespace
} // namespace kestrune::session
