#include "web/certificate_failure_linux.h"

#include <optional>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include "testing/websocket_driver.h"
#include "testing/websocket_test_peer.h"
#include "web/websocket.h"

namespace kestrune::web {
namespace {

using testing::TrustedTestCA;
using testing::WsBackend;

TEST(CertificateFailure, EachRefusalNamesItsCause) {
    const struct {
        long code;
        const char* expected;
    } cases[] = {
        {X509_V_ERR_CERT_HAS_EXPIRED, "tls: certificate has expired"},
        {X509_V_ERR_CERT_NOT_YET_VALID, "tls: certificate is not yet valid"},
        {X509_V_ERR_HOSTNAME_MISMATCH, "tls: certificate is not valid for backend.test"},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, "tls: certificate is not valid for backend.test"},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "tls: self-signed certificate"},
        {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "tls: self-signed certificate"},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "tls: certificate signed by unknown authority"},
        {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, "tls: certificate signed by unknown authority"},
        {X509_V_ERR_CERT_REVOKED, "tls: certificate verify failed: certificate revoked"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(certificateFailureText(c.code, "backend.test"), c.expected) << c.code;
    }
    EXPECT_EQ(certificateFailureText(X509_V_ERR_HOSTNAME_MISMATCH, ""), "tls: certificate is for another host name");
}

// The session's dial against real backends whose certificates are refused
// for different reasons: each error says which.
TEST(CertificateFailure, TheSessionsDialSaysWhyACertificateWasRefused) {
    const struct {
        std::vector<std::string> backend;
        bool trustCA;
        const char* expected;
    } cases[] = {
        {{"--tls", "--expired"}, true, "tls: certificate has expired"},
        {{"--tls", "--names", "other.example.test"}, true, "tls: certificate is not valid for localhost"},
        {{"--tls"}, false, "tls: certificate signed by unknown authority"},
    };
    for (const auto& c : cases) {
        auto backend = WsBackend::start(c.backend);
        ASSERT_TRUE(backend);
        std::optional<TrustedTestCA> ca;
        WebSocketDialOptions options;
        if (c.trustCA) {
            ca.emplace(backend->caFile());
            options.extraRootCAFile = ca->extraRootCA();
        }
        auto dialed = testing::DrivenConnection::dial(backend->wssURL(), options, false);
        ASSERT_FALSE(dialed) << c.expected;
        EXPECT_NE(dialed.error().find(c.expected), std::string::npos) << dialed.error();
    }
}

} // namespace
} // namespace kestrune::web
