#pragma once

// The operating-system side of TCP dialing for the check engine
// (engine/tcp_dial.cpp): the system calls, one implementation per target
// (dial_linux.cpp, dial_windows.cpp), and the address parsing and error texts
// (dial.cpp; socket error codes read as net/socket_error.h words them).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/dial.h"
#include "net/ip_address.h"
#include "net/resolver.h"
#include "net/socket_error.h"

namespace kestrune::net::netos {

// A socket for the check engine: never inherited by child processes, and on
// Windows ready for overlapped I/O. The error is the system's code.
struct OpenedSocket {
    std::intptr_t handle = -1;
    int error = 0;
};
OpenedSocket openEngineSocket(int family, int type, int protocol);
// True where openEngineSocket gives sockets that are already non-blocking
// (Linux); on Windows they are made for overlapped I/O and left blocking.
bool engineSocketsStartNonBlocking();

// A connection attempt begun on an engine socket. Where the system can tell
// at once (a local peer answers within the connect call on Linux), the
// outcome is already known; else the socket is handed over pending. On
// Windows the connect itself is left to the engine (`begun` false), which
// makes it through the completion port.
struct ConnectStart {
    enum class State { Connected, Failed, Pending, NoSocket };
    State state = State::NoSocket;
    std::intptr_t handle = -1; // open while Pending
    bool begun = false;        // Pending: connect already called
    int error = 0;             // Failed, NoSocket: the system's code
};
ConnectStart startConnect(const IpAddress& address, int port);

// The outcome of a begun connect once its socket turned writable: 0 or the
// system's error code.
int pendingConnectError(std::intptr_t handle);

// Closes a socket handle.
void closeSocket(std::intptr_t handle) noexcept;

inline constexpr const char* kDialPrefix = "dial tcp";

// A dial address taken apart: the host, the port, and the host's address
// when it is a literal (empty: the resolver must be asked). Errors are whole
// dial errors ("dial tcp: address ...: missing port in address").
struct DialTarget {
    std::string host;
    int port = 0;
    std::vector<IpAddress> addresses;
};
base::Result<DialTarget> parseDialTarget(std::string_view address);

// "dial tcp: lookup HOST: cause", of the cause's kind.
base::Error lookupFailure(const std::string& host, const base::Error& cause);
// The cause of a failed lookup as dial errors word it ("no such host"); one
// per target.
std::string lookupFailureCause(const NameLookup& failed);
// "dial tcp IP:PORT: cause", the IP bracketed when it is IPv6, of the
// cause's kind.
base::Error dialFailure(const IpAddress& address, int port, const base::Error& cause);
// The IP as the system writes it in numeric form; a zone reads as its
// interface name where the system names it ("fe80::1%eth0"). One per target.
std::string numericHostText(const IpAddress& address);

// Like the usual dialers: every address left gets an equal share of the time
// left, but at least two seconds when that much remains, so one silent
// address cannot use up the whole limit.
std::chrono::steady_clock::time_point partialDeadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::size_t addressesLeft);

// The causes of a dial its limit or a stop ended.
inline base::Error dialTimedOut() { return base::Error{"i/o timeout", base::ErrorKind::Timeout}; }
inline base::Error dialCancelled() { return base::Error{"operation was canceled", base::ErrorKind::Cancelled}; }

} // namespace kestrune::net::netos
