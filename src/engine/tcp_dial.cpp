// A TCP dial on the engine: what a TCP check needs. The internal header comes
// first: it includes <utility> before Asio, which MinGW needs.
#include "engine/internal/context.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>

#include "engine/internal/async_lookup.h"
#include "engine/tcp_dial.h"
#include "net/dial_os.h"
#include "net/resolver.h"
#include "net/socket_error.h"

namespace kestrune::engine {
namespace {

using net::netos::ConnectStart;

// The outcome of an attempt when startConnect already knows it; nullopt
// while the attempt is pending.
std::optional<base::Status> knownOutcome(const ConnectStart& started) {
    switch (started.state) {
    case ConnectStart::State::Connected:
        return base::Status::success();
    case ConnectStart::State::Failed:
        return base::Status(net::socketError("connect", started.error));
    case ConnectStart::State::NoSocket:
        return base::Status(net::socketError("socket", started.error));
    case ConnectStart::State::Pending:
        break;
    }
    return std::nullopt;
}

// One TCP dial that has to wait: the lookup when the host is a name, then
// each address in turn with its share of the time left. Everything runs on
// its strand. `firstStart` is the first address's attempt when the caller
// already began it and found it pending.
class TcpDial : public std::enable_shared_from_this<TcpDial> {
public:
    TcpDial(EngineContext& engine, net::netos::DialTarget target, Clock::time_point deadline, base::StopToken stop,
            Engine::DialDone done, std::optional<ConnectStart> firstStart)
        : strand(newStrand(engine)), engine_(engine), socket_(strand), timer_(strand), deadline_(deadline),
          stop_(std::move(stop)), done_(std::move(done)), target_(std::move(target)),
          firstStart_(std::move(firstStart)) {}

    Strand strand;

    ~TcpDial() {
        if (firstStart_) {
            net::netos::closeSocket(firstStart_->handle);
        }
    }

    void start() {
        hookStop(stopHook_, stop_, shared_from_this());
        if (!target_.addresses.empty()) {
            next(0);
            return;
        }
        lookUp();
    }

    void onStop() {
        if (finished_) {
            return;
        }
        stopped_ = true;
        ErrorCode ignored;
        timer_.cancel(ignored);
        if (connecting_) {
            socket_.close(ignored); // the connect then completes as aborted
        } else {
            finish(net::netos::lookupFailure(target_.host, net::netos::dialCancelled()));
        }
    }

private:
    void lookUp() {
        lookUpOnEngine(
            engine_, strand, [host = target_.host] { return net::resolveName(host); }, deadline_, stop_,
            [self = shared_from_this()](LookupOutcome<net::NameLookup> outcome) {
                self->onLookup(std::move(outcome));
            });
    }

    void onLookup(LookupOutcome<net::NameLookup> outcome) {
        if (finished_) {
            return;
        }
        if (outcome.end != net::LookupEnd::Answered) {
            const bool stopped = outcome.end == net::LookupEnd::Stopped;
            finish(net::netos::lookupFailure(target_.host,
                                             stopped ? net::netos::dialCancelled() : net::netos::dialTimedOut()));
            return;
        }
        auto& answer = *outcome.answer;
        if (!answer.answered()) {
            finish(net::netos::lookupFailure(target_.host, base::Error{net::netos::lookupFailureCause(answer)}));
            return;
        }
        if (answer.addresses.empty()) {
            finish(net::netos::lookupFailure(target_.host, base::Error{"no such host"}));
            return;
        }
        target_.addresses = std::move(answer.addresses);
        next(0);
    }

    // Begins the attempt on address `index`, or ends the dial when none is
    // left, the limit passed or a stop came.
    void next(std::size_t index) {
        index_ = index;
        if (index >= target_.addresses.size()) {
            finish(std::move(*firstError_));
            return;
        }
        const auto& address = target_.addresses[index];
        const auto now = Clock::now();
        if (stopped_ || now >= deadline_) {
            if (firstStart_) {
                net::netos::closeSocket(firstStart_->handle);
                firstStart_.reset();
            }
            fail(stopped_ ? net::netos::dialCancelled() : net::netos::dialTimedOut());
            finish(std::move(*firstError_));
            return;
        }
        const auto started = index == 0 && firstStart_ ? *firstStart_ : net::netos::startConnect(address, target_.port);
        firstStart_.reset();
        if (auto outcome = knownOutcome(started)) {
            settle(std::move(*outcome));
            return;
        }
        const asio::ip::tcp::endpoint peer(asioAddress(address), static_cast<std::uint16_t>(target_.port));
        ErrorCode assigned;
        socket_.assign(peer.protocol(), static_cast<asio::ip::tcp::socket::native_handle_type>(started.handle),
                       assigned);
        if (assigned) {
            net::netos::closeSocket(started.handle);
            settle(net::socketError("socket", assigned.value()));
            return;
        }
        socket_.knownNonBlocking();
        attemptTimedOut_ = false;
        connecting_ = true;
        armTimer(net::netos::partialDeadline(now, deadline_, target_.addresses.size() - index));
        if (!started.begun) {
            socket_.async_connect(peer,
                                  [self = shared_from_this()](const ErrorCode& result) { self->onConnect(result); });
            return;
        }
        socket_.async_wait(asio::socket_base::wait_write, [self = shared_from_this()](const ErrorCode& result) {
            if (result) {
                self->onConnect(result);
                return;
            }
            const int error = net::netos::pendingConnectError(self->socket_.native_handle());
            self->onConnect(ErrorCode(error, boost::system::system_category()));
        });
    }

    void onConnect(const ErrorCode& result) {
        connecting_ = false;
        ErrorCode ignored;
        timer_.cancel(ignored);
        socket_.close(ignored);
        if (finished_) {
            return;
        }
        if (!result) {
            settle(base::Status::success());
        } else if (stopped_) {
            settle(net::netos::dialCancelled());
        } else if (attemptTimedOut_ || result == asio::error::operation_aborted) {
            settle(net::netos::dialTimedOut());
        } else {
            // The system's code, whichever way the connect went: on Windows
            // Asio has already turned the completion port's refused,
            // unreachable and timed-out codes into Winsock's.
            settle(net::socketError("connect", result.value()));
        }
    }

    // Where every attempt ends, however its outcome became known: connected
    // ends the dial; a failure is kept (the first is the dial's error) and
    // the next address gets its turn, or the dial ends when a stop came.
    void settle(base::Status attempt) {
        if (attempt.ok()) {
            finish(base::Status::success());
            return;
        }
        fail(std::move(attempt).failure());
        next(index_ + 1);
    }

    void armTimer(Clock::time_point at) {
        timer_.expires_at(clampDeadline(at));
        timer_.async_wait([self = shared_from_this()](const ErrorCode& result) {
            if (result == asio::error::operation_aborted || self->finished_) {
                return;
            }
            self->onTimer();
        });
    }

    // The timer runs only while a connect does; the lookup has its own.
    void onTimer() {
        if (connecting_) {
            attemptTimedOut_ = true;
            ErrorCode ignored;
            socket_.close(ignored);
        }
    }

    // Keeps the first failure, told for the address being tried.
    void fail(const base::Error& cause) {
        if (!firstError_) {
            firstError_ = net::netos::dialFailure(target_.addresses[index_], target_.port, cause);
        }
    }

    void finish(base::Status status) {
        if (finished_) {
            return;
        }
        finished_ = true;
        ErrorCode ignored;
        timer_.cancel(ignored);
        socket_.close(ignored);
        stopHook_.reset();
        complete(done_, std::move(status));
    }

    EngineContext& engine_;
    EngineSocket<asio::ip::tcp::socket> socket_;
    asio::steady_timer timer_;
    const Clock::time_point deadline_;
    base::StopToken stop_;
    Engine::DialDone done_;
    std::optional<StopHook> stopHook_;
    net::netos::DialTarget target_;
    // An attempt begun on the caller's thread, still pending.
    std::optional<ConnectStart> firstStart_;
    std::optional<base::Error> firstError_;
    std::size_t index_ = 0;
    bool connecting_ = false;
    bool attemptTimedOut_ = false;
    bool stopped_ = false;
    bool finished_ = false;
};

} // namespace

PreparedDial prepareDial(std::string_view address) { return net::netos::parseDialTarget(address); }

void dialTCP(Engine& engine, const PreparedDial& prepared, std::chrono::nanoseconds limit, base::StopToken stop,
             Engine::DialDone done) {
    if (!prepared) {
        complete(done, base::Status(prepared.failure()));
        return;
    }
    const auto& target = *prepared;
    const auto deadline = base::deadlineAfter(limit);
    // A single literal address is tried here first: when the connect call
    // already knows the outcome, the dial ends on the caller's thread with no
    // strand, socket object or timer built and no round through the reactor.
    std::optional<ConnectStart> pending;
    if (target.addresses.size() == 1 && !stop.stop_requested()) {
        const auto started = net::netos::startConnect(target.addresses.front(), target.port);
        if (auto outcome = knownOutcome(started)) {
            if (outcome->ok()) {
                complete(done, base::Status::success());
            } else {
                complete(done, base::Status(
                                   net::netos::dialFailure(target.addresses.front(), target.port, outcome->failure())));
            }
            return;
        }
        pending = started;
    }
    std::shared_ptr<TcpDial> dial;
    try {
        dial =
            std::make_shared<TcpDial>(contextOf(engine), target, deadline, std::move(stop), std::move(done), pending);
    } catch (...) {
        if (pending) {
            net::netos::closeSocket(pending->handle); // the dial that would own it was never built
        }
        throw;
    }
    asio::post(dial->strand, [dial] { dial->start(); });
}

void Engine::dialTCP(std::string address, std::chrono::nanoseconds limit, base::StopToken stop, DialDone done) {
    engine::dialTCP(*this, prepareDial(address), limit, std::move(stop), std::move(done));
}

} // namespace kestrune::engine
