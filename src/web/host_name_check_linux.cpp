#include "web/host_name_check_linux.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/x509v3.h>

namespace kestrune::web::beastio {
namespace {

// Fails every certificate as naming another host.
int refuseEveryCertificate(int, X509_STORE_CTX* store) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

} // namespace

void verifyHostName(SSL* handle, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    boost::system::error_code notAddress;
    const auto address = boost::asio::ip::make_address(host, notAddress);
    if (!notAddress) {
        // The address's bytes rather than its text: OpenSSL refuses a text
        // with a zone ("fe80::1%eth0"), which is no part of what a
        // certificate names, and would then check nothing at all.
        int taken = 0;
        if (address.is_v4()) {
            const auto bytes = address.to_v4().to_bytes();
            taken = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size());
        } else {
            const auto bytes = address.to_v6().to_bytes();
            taken = X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size());
        }
        if (taken != 1) {
            SSL_set_verify(handle, SSL_VERIFY_PEER, refuseEveryCertificate);
        }
    } else {
        SSL_set_tlsext_host_name(handle, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // OpenSSL takes an empty name, or one with a NUL inside, as no name
        // at all to check; no certificate can name such a host.
        if (host.empty() || X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
            SSL_set_verify(handle, SSL_VERIFY_PEER, refuseEveryCertificate);
        }
    }
}

} // namespace kestrune::web::beastio
