#pragma once

// The engine's insides, for the operation files of this folder and for them
// alone (scripts/check-layers refuses an include of engine/internal/ from
// elsewhere): the Asio context its threads run, the name-lookup pool, the
// gate for threads not its own, and the small helpers every operation uses to
// finish once and to hear a stop. Beside it: the wait for one datagram
// (datagram_wait.h) and the asynchronous name lookup (async_lookup.h).
// <utility> first: Asio uses std::exchange without including it, which
// MinGW's library needs.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "base/sync.h"
#include "engine/engine.h"
#include "net/dial_os.h"
#include "net/ip_address.h"
#include "net/lookup_pool.h"

namespace kestrune::engine {

namespace asio = boost::asio;
using Clock = base::Clock;
using ErrorCode = boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

// Deadlines far in the future stay representable for the timers.
inline Clock::time_point clampDeadline(Clock::time_point at) {
    const auto latest = Clock::now() + std::chrono::hours(24 * 365);
    return std::min(at, latest);
}

inline asio::ip::address asioAddress(const net::IpAddress& ip) {
    if (ip.isV4()) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(ip.bytes.begin(), bytes.size(), bytes.begin());
        return asio::ip::address_v4(bytes);
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(ip.bytes.begin(), bytes.size(), bytes.begin());
    return asio::ip::address_v6(bytes, ip.scopeId);
}

// Runs a completion and keeps what it throws inside the engine's thread.
template <class Done, class... Args>
void complete(Done& done, Args&&... args) {
    if (!done) {
        return;
    }
    auto call = std::move(done);
    done = nullptr;
    try {
        call(std::forward<Args>(args)...);
    } catch (const std::exception& error) {
        base::logLine(std::string("engine: a completion failed: ") + error.what());
    } catch (...) {
        base::logLine("engine: a completion failed");
    }
}

// An Asio socket for a handle from openEngineSocket. Asio makes a socket
// non-blocking itself (one FIONBIO ioctl) before its first asynchronous
// operation unless its own state says it already is; where engine sockets
// are created non-blocking, knownNonBlocking() records that instead, so no
// check pays for that ioctl. Reaches into Asio's socket state, which the
// reactor and the completion port both keep as flags.
template <class Socket>
class EngineSocket : public Socket {
public:
    using Socket::Socket;

    void knownNonBlocking() {
        if (net::netos::engineSocketsStartNonBlocking()) {
            this->impl_.get_implementation().state_ |= asio::detail::socket_ops::internal_non_blocking;
        }
    }
};

// Opens `socket` for `protocol` through the system side, so that it is not
// inherited by the tool processes the agent starts.
template <class Socket, class Protocol>
int openSocket(Socket& socket, const Protocol& protocol) {
    const auto opened = net::netos::openEngineSocket(protocol.family(), protocol.type(), protocol.protocol());
    if (opened.handle == -1) {
        return opened.error;
    }
    ErrorCode error;
    socket.assign(protocol, static_cast<typename Socket::native_handle_type>(opened.handle), error);
    if (error) {
        net::netos::closeSocket(opened.handle);
        return error.value();
    }
    return 0;
}

// The way into the engine for threads that are not its own (a resolver's
// pool thread, the system's thread pool): they hand work on only through
// ifOpen(), and the engine closes the gate before it goes, so what they
// deliver after that reaches nothing that has gone. They hold the gate by
// shared_ptr, since they may outlive the engine.
class EngineGate {
public:
    // Runs `deliver` only while the engine runs, under the lock close() takes.
    template <class F>
    void ifOpen(F&& deliver) {
        std::lock_guard lock(mutex_);
        if (open_) {
            deliver();
        }
    }

    // Waits for a delivery in progress; none runs after it.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    bool open_ = true;
};

// What every operation runs on: the context the engine's threads run, the
// pool its name lookups wait on and the gate for other threads. The engine
// owns it; an operation reaches it through contextOf(engine) when it starts.
class EngineContext {
public:
    explicit EngineContext(const EngineOptions& options);

    unsigned threadCount;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    net::LookupPool lookups;
    std::shared_ptr<EngineGate> gate = std::make_shared<EngineGate>();
    std::vector<std::thread> threads;
};

EngineContext& contextOf(Engine& engine);

// A strand of its own on the engine, for one operation.
inline Strand newStrand(EngineContext& context) { return asio::make_strand(context.io); }

using StopHook = base::StopCallback<std::function<void()>>;

// Registers `onStop` to run on the operation's strand when `stop` stops; the
// hook holds the operation weakly, so a finished operation is not kept.
template <class Op>
void hookStop(std::optional<StopHook>& hook, const base::StopToken& stop, const std::shared_ptr<Op>& op) {
    hook.reset();
    if (!stop.stop_possible()) {
        return;
    }
    std::weak_ptr<Op> weak = op;
    Strand strand = op->strand;
    hook.emplace(stop, std::function<void()>([weak, strand] {
                     asio::post(strand, [weak] {
                         if (auto self = weak.lock()) {
                             self->onStop();
                         }
                     });
                 }));
}

} // namespace kestrune::engine
