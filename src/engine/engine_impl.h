#pragma once

// The engine's insides, for the operation files beside engine.cpp (and for
// them alone): the Asio context its threads run, the name-lookup pool and the
// one asynchronous lookup on it, and the small helpers every operation uses to
// finish once and to hear a stop.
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
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "base/sync.h"
#include "net/dial_os.h"
#include "engine/engine.h"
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

struct Engine::Impl {
    explicit Impl(const EngineOptions& options);

    unsigned threadCount;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    net::LookupPool lookups;
    std::vector<std::thread> threads;
};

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

// One receive at a time on a datagram socket, until a deadline or a stop: the
// steps the UDP channel and the raw echo socket share. Its owner holds it
// beside the socket, calls it on the socket's strand, and answers its own
// onStop() with stop(). `Received` is the owner's record with its Kind.
template <class Socket, class Received>
class DatagramWait {
public:
    using Kind = typename Received::Kind;
    using Done = std::function<void(base::Result<Received>)>;
    static constexpr std::size_t kLargestDatagram = 65536;

    DatagramWait(const Strand& strand, Socket& socket) : socket_(socket), timer_(strand) {}

    // Takes `done`; false when the wait ended at once (already stopped or
    // past the deadline) and `done` has run. Else the owner starts its
    // receive, and the deadline or a stop cancels it.
    template <class Owner>
    bool begin(const std::shared_ptr<Owner>& owner, Clock::time_point deadline, const base::StopToken& stop,
               Done done) {
        done_ = std::move(done);
        stopped_ = stop.stop_requested();
        timedOut_ = false;
        if (stopped_) {
            complete(done_, Received{Kind::Stopped, {}});
            return false;
        }
        if (Clock::now() >= deadline) {
            complete(done_, Received{Kind::TimedOut, {}});
            return false;
        }
        hookStop(stopHook_, stop, owner);
        timer_.expires_at(clampDeadline(deadline));
        timer_.async_wait([owner, this](const ErrorCode& result) {
            if (result != asio::error::operation_aborted && done_) {
                timedOut_ = true;
                ErrorCode ignored;
                socket_.cancel(ignored);
            }
        });
        return true;
    }

    void stop() {
        if (!done_) {
            return;
        }
        stopped_ = true;
        ErrorCode ignored;
        timer_.cancel(ignored);
        socket_.cancel(ignored);
    }

    // Room for the largest datagram, left uninitialised: a silent peer then
    // costs the pages the allocator touches, not the whole 64 KiB.
    std::uint8_t* buffer() {
        if (!buffer_) {
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLargestDatagram);
        }
        return buffer_.get();
    }

    // What a failed receive stands for when the stop or the deadline caused
    // it; nullopt for a failure of its own.
    std::optional<Kind> cutShort(const ErrorCode& result) const {
        if (stopped_) {
            return Kind::Stopped;
        }
        if (timedOut_ || result == asio::error::operation_aborted) {
            return Kind::TimedOut;
        }
        return std::nullopt;
    }

    void deliver(base::Result<Received> outcome) {
        ErrorCode ignored;
        timer_.cancel(ignored);
        stopHook_.reset();
        buffer_.reset();
        complete(done_, std::move(outcome));
    }

private:
    Socket& socket_;
    asio::steady_timer timer_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    Done done_;
    std::optional<StopHook> stopHook_;
    bool stopped_ = false;
    bool timedOut_ = false;
};

template <class T>
struct LookupOutcome {
    net::LookupEnd end = net::LookupEnd::TimedOut;
    std::optional<T> answer; // set when Answered
};

// One blocking resolver call run on the engine's lookup pool, heard on the
// caller's strand: its answer, or the deadline or the stop, whichever comes
// first. What the caller gives up on finishes unobserved on the pool.
template <class T>
class AsyncLookup : public std::enable_shared_from_this<AsyncLookup<T>> {
public:
    using Done = std::function<void(LookupOutcome<T>)>;
    AsyncLookup(Engine::Impl& engine, Strand callerStrand, base::StopToken stop, Done done)
        : strand(std::move(callerStrand)), pool_(&engine.lookups), timer_(strand), stop_(std::move(stop)),
          done_(std::move(done)) {}

    Strand strand;

    // On the strand.
    void start(std::function<T()> lookup, Clock::time_point deadline) {
        hookStop(stopHook_, stop_, this->shared_from_this());
        if (stop_.stop_requested()) {
            onStop();
            return;
        }
        timer_.expires_at(clampDeadline(deadline));
        timer_.async_wait([self = this->shared_from_this()](const ErrorCode& result) {
            if (result != asio::error::operation_aborted) {
                self->finish({net::LookupEnd::TimedOut, std::nullopt});
            }
        });
        std::weak_ptr<AsyncLookup> weak = this->shared_from_this();
        auto* pool = pool_;
        pool->submit([weak, pool, lookup = std::move(lookup)] {
            bool wanted = false;
            pool->ifOpen([&] {
                const auto alive = weak.lock();
                wanted = alive && !alive->over_;
            });
            if (!wanted) {
                return; // given up on while it waited its turn
            }
            auto answer = lookup();
            pool->ifOpen([&] {
                if (auto self = weak.lock()) {
                    asio::post(self->strand, [self, answer = std::move(answer)]() mutable {
                        self->finish({net::LookupEnd::Answered, std::move(answer)});
                    });
                }
            });
        });
    }

    void onStop() { finish({net::LookupEnd::Stopped, std::nullopt}); }

private:
    void finish(LookupOutcome<T> outcome) {
        if (over_.exchange(true)) {
            return;
        }
        ErrorCode ignored;
        timer_.cancel(ignored);
        stopHook_.reset();
        complete(done_, std::move(outcome));
    }

    net::LookupPool* pool_;
    asio::steady_timer timer_;
    base::StopToken stop_;
    Done done_;
    std::optional<StopHook> stopHook_;
    // Read by a pool thread to skip a lookup nobody waits for any more.
    std::atomic<bool> over_{false};
};

// Runs `lookup` on the engine's lookup pool until `deadline` or `stop`;
// `done` runs once, on `strand`.
template <class F, class T = std::invoke_result_t<F&>>
void lookUpOnEngine(Engine::Impl& engine, Strand strand, F lookup, Clock::time_point deadline, base::StopToken stop,
                    std::type_identity_t<std::function<void(LookupOutcome<T>)>> done) {
    auto op = std::make_shared<AsyncLookup<T>>(engine, std::move(strand), std::move(stop), std::move(done));
    asio::post(op->strand, [op, lookup = std::function<T()>(std::move(lookup)), deadline]() mutable {
        op->start(std::move(lookup), deadline);
    });
}

} // namespace kestrune::engine
