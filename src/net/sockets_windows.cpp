#include "net/sockets.h"

#include <winsock2.h>

#include <mutex>

namespace kestrune::net {

void startSockets() {
    // Winsock stays up for the life of the process: sockets may be in use on
    // any thread until the very end, so it is never cleaned up.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data{};
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

} // namespace kestrune::net
