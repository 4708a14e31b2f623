#pragma once

// TCP dialing with one time limit over name resolution and every connection
// attempt. Errors read like "dial tcp 10.0.0.5:22: connect: connection
// refused": operation, network, the address tried, then the cause.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/host_port.h"
#include "base/stop.h"

namespace kestrune::platform {

// An open TCP connection; closed when the object goes away.
class TcpConnection {
public:
    TcpConnection() = default;
    explicit TcpConnection(std::intptr_t handle) : handle_(handle) {}
    TcpConnection(TcpConnection&& other) noexcept : handle_(other.release()) {}
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection() { close(); }

    bool open() const { return handle_ != kNone; }
    std::intptr_t handle() const { return handle_; }
    void close() noexcept;
    std::intptr_t release() noexcept {
        const auto handle = handle_;
        handle_ = kNone;
        return handle;
    }

private:
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
};

// "host:port" split the way dialers split it: an IPv6 host must be in
// brackets, a bracketed host must be followed by ":port".
base::Result<HostPort> splitHostPort(std::string_view address);

// Dials `address` ("host:port", "[v6]:port") and gives the connection, or an
// error in the form above. `limit` covers resolution and every attempt; when a
// name has several addresses they are tried in order, each with a fair share
// of what is left. `stop` ends the dial early ("operation was canceled").
base::Result<TcpConnection> dialTCP(std::string_view address, std::chrono::nanoseconds limit, base::StopToken stop = {});

} // namespace kestrune::platform
