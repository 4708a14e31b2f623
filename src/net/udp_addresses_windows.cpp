#include "net/udp_addresses.h"

#include "os/error_text_windows.h"

namespace kestrune::net::udpos {

std::string socketErrorText(int code) { return os::windowsErrorText(static_cast<DWORD>(code)); }

std::string lookupErrorText(const NameLookup& failed) { return socketErrorText(failed.failure); }

} // namespace kestrune::net::udpos
