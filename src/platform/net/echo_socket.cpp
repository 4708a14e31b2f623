// The internal header comes first: it includes <utility> before Asio, which
// MinGW needs.
#include "platform/net/engine_impl.h"

#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>

#include "platform/net/echo_socket.h"
#include "platform/net/resolver.h"
#include "platform/net/socket_address.h"

namespace kestrune::platform::net {
namespace {

using RawProtocol = asio::generic::raw_protocol;

// Family and ICMP protocol go together; adopt() needs the pair to match the one the handle was
// opened with.
RawProtocol icmpProtocol(IpFamily family) {
    return family == IpFamily::v4 ? RawProtocol(AF_INET, IPPROTO_ICMP) : RawProtocol(AF_INET6, IPPROTO_ICMPV6);
}

// Errors a raw socket reports for earlier sends (an ICMP error came back):
// they end nothing, the run simply goes on waiting.
bool reportsAnEarlierSend(const ErrorCode& error) {
    // interrupted and would_block are no ICMP errors, but they carry no outcome either, so they
    // are treated alike: the receive is armed again.
    return error == asio::error::connection_refused || error == asio::error::connection_reset ||
           error == asio::error::host_unreachable || error == asio::error::network_unreachable ||
           error == asio::error::network_reset || error == asio::error::interrupted ||
           error == asio::error::would_block;
}

std::string errorText(const ErrorCode& error) { return netos::socketErrorText(error.value()); }

class AsioRawEchoSocket final : public RawEchoSocket, public std::enable_shared_from_this<AsioRawEchoSocket> {
public:
    AsioRawEchoSocket(Strand socketStrand, RawProtocol::socket socket)
        : strand(std::move(socketStrand)), socket_(std::move(socket)), timer_(strand) {}

    Strand strand;

    base::Status sendTo(const IpAddress& to, std::span<const std::uint8_t> message) override {
        sockaddr_storage target{};
        // ICMP has no ports, hence the 0.
        const auto length = net::toSockaddr(to, 0, target);
        const RawProtocol::endpoint peer(&target, static_cast<std::size_t>(length),
                                         socket_.local_endpoint().protocol().protocol());
        ErrorCode error;
        socket_.send_to(asio::buffer(message.data(), message.size()), peer, 0, error);
        if (error) {
            return base::Error{"sendto: " + errorText(error)};
        }
        return {};
    }

    void receive(Clock::time_point deadline, base::StopToken stop, ReceiveDone done) override {
        // Posting keeps `done` from running inside this call and moves the use of wait_ onto the
        // strand.
        asio::post(strand, [self = shared_from_this(), deadline, stop = std::move(stop),
                            done = std::move(done)]() mutable {
            self->startReceive(deadline, std::move(stop), std::move(done));
        });
    }

    void onStop() {
        if (!done_) {
            return;
        }
        stopped_ = true;
        ErrorCode ignored;
        timer_.cancel(ignored);
        socket_.cancel(ignored);
    }

private:
    void startReceive(Clock::time_point deadline, base::StopToken stop, ReceiveDone done) {
        done_ = std::move(done);
        stopped_ = stop.stop_requested();
        timedOut_ = false;
        if (stopped_) {
            complete(done_, Received{Received::Kind::Stopped, {}});
            return;
        }
        if (Clock::now() >= deadline) {
            complete(done_, Received{Received::Kind::TimedOut, {}});
            return;
        }
        hookStop(stopHook_, stop, shared_from_this());
        timer_.expires_at(clampDeadline(deadline));
        timer_.async_wait([self = shared_from_this()](const ErrorCode& result) {
            if (result != asio::error::operation_aborted && self->done_) {
                self->timedOut_ = true;
                ErrorCode ignored;
                self->socket_.cancel(ignored);
            }
        });
        awaitDatagram();
    }

    void awaitDatagram() {
        // Left uninitialised: a silent host then costs the pages the
        // allocator touches, not the whole 64 KiB a datagram may need.
        if (!buffer_) {
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLargestDatagram);
        }
        socket_.async_receive(asio::buffer(buffer_.get(), kLargestDatagram),
                              [self = shared_from_this()](const ErrorCode& result, std::size_t size) {
                                  self->onReceive(result, size);
                              });
    }

    void onReceive(const ErrorCode& result, std::size_t size) {
        // A datagram longer than the buffer arrives cut to it, as the
        // blocking socket gives it.
        if (!result || result == asio::error::message_size) {
            deliver(Received{Received::Kind::Datagram,
                             std::vector<std::uint8_t>(buffer_.get(), buffer_.get() + (result ? kLargestDatagram : size))});
            return;
        }
        if (stopped_) {
            deliver(Received{Received::Kind::Stopped, {}});
        } else if (timedOut_ || result == asio::error::operation_aborted) {
            deliver(Received{Received::Kind::TimedOut, {}});
        } else if (reportsAnEarlierSend(result)) {
            awaitDatagram();
        } else {
            deliver(base::Error{"recv: " + errorText(result)});
        }
    }

    void deliver(base::Result<Received> outcome) {
        ErrorCode ignored;
        timer_.cancel(ignored);
        stopHook_.reset();
        buffer_.reset();
        complete(done_, std::move(outcome));
    }

    RawProtocol::socket socket_;
    asio::steady_timer timer_;
    static constexpr std::size_t kLargestDatagram = 65536;
    std::unique_ptr<std::uint8_t[]> buffer_;
    ReceiveDone done_;
    std::optional<StopHook> stopHook_;
    bool stopped_ = false;
    bool timedOut_ = false;
};

} // namespace

base::Result<std::shared_ptr<RawEchoSocket>> RawEchoSocket::adopt(Engine& engine, RawIcmpSocket socket) {
    auto strand = asio::make_strand(engine.impl().io);
    RawProtocol::socket onEngine(strand);
    const auto family = socket.family();
    // From here until assign() succeeds no object owns the handle, so the failure path has to
    // close it by hand. The family is read before the release.
    const auto handle = socket.release();
    ErrorCode error;
    onEngine.assign(icmpProtocol(family), static_cast<RawProtocol::socket::native_handle_type>(handle), error);
    if (error) {
        netos::closeSocket(handle);
        return base::Error{"socket: " + errorText(error)};
    }
    return std::shared_ptr<RawEchoSocket>(std::make_shared<AsioRawEchoSocket>(strand, std::move(onEngine)));
}

void lookUpHostAddresses(Engine& engine, std::string name, HostResolver resolve, Clock::time_point deadline,
                         base::StopToken stop, HostsFound done) {
    using Found = base::Result<std::vector<IpAddress>>;
    auto& onEngine = engine.impl();
    // Runs on the lookup pool after this function has returned, so it carries its own copies of
    // the name and the resolver.
    auto lookup = [name, resolve = std::move(resolve)]() -> Found { return resolve ? resolve(name) : lookupHost(name); };
    lookUpOnEngine(onEngine, asio::make_strand(onEngine.io), std::move(lookup), deadline, std::move(stop),
                   [name, done = std::move(done)](LookupOutcome<Found> outcome) mutable {
                       switch (outcome.end) {
                       // The answer is read only in this case. It may itself be the resolver's
                       // error, which is passed on unchanged.
                       case LookupEnd::Answered:
                           complete(done, std::move(*outcome.answer));
                           return;
                       case LookupEnd::TimedOut:
                           complete(done, Found(base::Error{"lookup " + name + ": timed out"}));
                           return;
                       case LookupEnd::Stopped:
                           break;
                       }
                       complete(done, Found(base::Error{"lookup " + name + ": cancelled"}));
                   });
}

} // namespace kestrune::platform::net
