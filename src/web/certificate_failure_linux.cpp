#include "web/certificate_failure_linux.h"

#include <openssl/x509_vfy.h>

namespace kestrune::web {

std::string certificateFailureText(long verifyResult, std::string_view host) {
    switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return "tls: certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return "tls: certificate is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return host.empty() ? std::string("tls: certificate is for another host name")
                            : "tls: certificate is not valid for " + std::string(host);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return "tls: self-signed certificate";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return "tls: certificate signed by unknown authority";
    default:
        return std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verifyResult);
    }
}

} // namespace kestrune::web
