#pragma once

// The host-name half of the TLS peer check, apart from the connection code
// so that it can be exercised on its own.

#include <string>

#include <openssl/ssl.h>

namespace kestrune::web::beastio {

// Sends the host name (SNI) and makes the handshake check that the
// certificate names `host`, a name or an address literal without brackets.
void verifyHostName(SSL* handle, const std::string& host);

} // namespace kestrune::web::beastio
