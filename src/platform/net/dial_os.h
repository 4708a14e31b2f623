#pragma once

// The operating-system side of dial.h: the system calls, one implementation
// per target (dial_linux.cpp, dial_windows.cpp), and what the blocking dialer
// and the check engine (engine.cpp) share on top of them (dial.cpp).

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/dial.h"
#include "base/stop.h"

namespace kestrune::platform::netos {

// One resolved socket address, with its IP in text form ("127.0.0.1", "::1",
// "fe80::1%eth0").
struct Endpoint {
    alignas(8) std::array<std::byte, 128> storage{};
    int length = 0;
    bool v6 = false;
    std::string ip;
};

// Addresses for a numeric host (no resolver is asked), or empty when the text
// is not an address literal.
std::vector<Endpoint> numericEndpoints(const std::string& host, int port);

// Asks the system resolver; may block for as long as the resolver takes. The
// error is the resolver's cause alone ("no such host").
base::Result<std::vector<Endpoint>> lookupEndpoints(const std::string& host, int port);

// One connection attempt until `deadline` or `stop`. The error is the cause
// alone: "connect: connection refused", "i/o timeout", "operation was canceled".
base::Result<TcpConnection> connectEndpoint(const Endpoint& endpoint, std::chrono::steady_clock::time_point deadline,
                                      base::StopToken stop);

// The system calls under the three above, one per target.

// The system resolver's addresses for `host`; with `literalOnly`, only when
// the text is an address literal, without asking any name service.
enum class Resolve { LiteralOnly, AskResolver };
base::Result<std::vector<Endpoint>> resolveEndpoints(const std::string& host, int port, Resolve how);

// A non-blocking TCP socket with its connect begun: `pending` while the
// set-up goes on. Errors read "socket: cause" or "connect: cause".
struct BegunConnect {
    TcpConnection connection;
    bool pending = false;
};
base::Result<BegunConnect> beginConnect(const Endpoint& endpoint);

// Waits at most `wait` for a socket with a pending connect to turn writable
// (or failed); false when the time passed first. Errors read "poll: cause"
// (or "select: cause").
base::Result<bool> waitConnectEnded(std::intptr_t handle, std::chrono::steady_clock::duration wait);

// A socket for the check engine: never inherited by child processes, and on
// Windows ready for overlapped I/O. The error is the system's code.
struct OpenedSocket {
    std::intptr_t handle = -1;
    int error = 0;
};
OpenedSocket openEngineSocket(int family, int type, int protocol);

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
ConnectStart startConnect(const Endpoint& endpoint);

// The outcome of a begun connect once its socket turned writable: 0 or the
// system's error code.
int pendingConnectError(std::intptr_t handle);

// Closes a socket handle.
void closeSocket(std::intptr_t handle) noexcept;

// The text of a socket error code (errno, or a Winsock code), worded alike
// on every system for the causes checks commonly meet.
std::string socketErrorText(int code);

inline constexpr const char* kDialPrefix = "dial tcp";

// A dial address taken apart: the host, the port, and the host's addresses
// when it is a literal (empty: the resolver must be asked). Errors are whole
// dial errors ("dial tcp: address ...: missing port in address").
struct DialTarget {
    std::string host;
    int port = 0;
    std::vector<Endpoint> endpoints;
};
base::Result<DialTarget> parseDialTarget(std::string_view address);

// "dial tcp: lookup HOST: cause".
std::string lookupFailure(const std::string& host, std::string_view cause);
// "dial tcp IP:PORT: cause", the IP bracketed when it is IPv6.
std::string dialFailure(const Endpoint& endpoint, int port, std::string_view cause);

// Like the usual dialers: every address left gets an equal share of the time
// left, but at least two seconds when that much remains, so one silent
// address cannot use up the whole limit.
std::chrono::steady_clock::time_point partialDeadline(std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      std::size_t addressesLeft);

inline constexpr const char* kTimeout = "i/o timeout";
inline constexpr const char* kCanceled = "operation was canceled";

} // namespace kestrune::platform::netos
