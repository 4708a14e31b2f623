#include "web/host_name_check_linux.h"

#include <boost/asio/ip/address.hpp>
#include <openssl/x509v3.h>

namespace kestrune::web::beastio {

void verifyHostName(SSL* handle, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    boost::system::error_code notAddress;
    boost::asio::ip::make_address(host, notAddress);
    if (!notAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
        SSL_set_tlsext_host_name(handle, host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
}

} // namespace kestrune::web::beastio
