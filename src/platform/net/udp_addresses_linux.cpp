#include "platform/net/udp_addresses.h"

#include <netdb.h>

#include <system_error>

namespace kestrune::platform::udpos {

std::string socketErrorText(int code) { return std::system_category().message(code); }

std::string lookupErrorText(int code, int savedErrno) {
    return code == EAI_SYSTEM ? socketErrorText(savedErrno) : std::string(::gai_strerror(code));
}

} // namespace kestrune::platform::udpos
