#pragma once

// Why OpenSSL refused a peer's certificate, in words an administrator acts
// on: an expired certificate, one for another name and an unknown issuer
// each need a different fix, and "certificate verify failed" says none.

#include <string>
#include <string_view>

namespace kestrune::web {

// `verifyResult` is what SSL_get_verify_result gives after a failed
// handshake (an X509_V_ERR_* code); `host` the name or address the
// certificate had to name. Begins with "tls: ".
std::string certificateFailureText(long verifyResult, std::string_view host);

} // namespace kestrune::web
