// The internal header comes first: it includes <utility> before Asio, which
// MinGW needs.
#include "engine/internal/context.h"

#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstring>

#include "engine/echo_socket.h"
#include "engine/internal/async_lookup.h"
#include "engine/internal/datagram_wait.h"
#include "net/datagram.h"
#include "net/resolver.h"
#include "net/socket_address.h"
#include "net/socket_error.h"

namespace kestrune::engine {
namespace {

using RawProtocol = asio::generic::raw_protocol;

RawProtocol icmpProtocol(net::IpFamily family) {
    return family == net::IpFamily::v4 ? RawProtocol(AF_INET, IPPROTO_ICMP) : RawProtocol(AF_INET6, IPPROTO_ICMPV6);
}

// Errors a raw socket reports for earlier sends (an ICMP error came back):
// they end nothing, the run simply goes on waiting.
bool reportsAnEarlierSend(const ErrorCode& error) {
    return error == asio::error::connection_refused || error == asio::error::connection_reset ||
           error == asio::error::host_unreachable || error == asio::error::network_unreachable ||
           error == asio::error::network_reset || error == asio::error::interrupted ||
           error == asio::error::would_block;
}

base::Error socketFailure(std::string_view call, const ErrorCode& error) {
    return net::socketError(call, error.value());
}

class AsioRawEchoSocket final : public RawEchoSocket, public std::enable_shared_from_this<AsioRawEchoSocket> {
public:
    AsioRawEchoSocket(Strand socketStrand, RawProtocol::socket socket)
        : strand(std::move(socketStrand)), socket_(std::move(socket)), wait_(strand, socket_) {}

    Strand strand;

    base::Status sendTo(const net::IpAddress& to, std::span<const std::uint8_t> message) override {
        sockaddr_storage target{};
        const auto length = net::toSockaddr(to, 0, target);
        const RawProtocol::endpoint peer(&target, static_cast<std::size_t>(length),
                                         socket_.local_endpoint().protocol().protocol());
        ErrorCode error;
        socket_.send_to(asio::buffer(message.data(), message.size()), peer, 0, error);
        if (error) {
            return socketFailure("sendto", error);
        }
        return {};
    }

    void receive(Clock::time_point deadline, base::StopToken stop, ReceiveDone done) override {
        asio::post(strand,
                   [self = shared_from_this(), deadline, stop = std::move(stop), done = std::move(done)]() mutable {
                       self->startReceive(deadline, std::move(stop), std::move(done));
                   });
    }

    void onStop() { wait_.stop(); }

private:
    void startReceive(Clock::time_point deadline, base::StopToken stop, ReceiveDone done) {
        if (wait_.begin(shared_from_this(), deadline, stop, std::move(done))) {
            awaitDatagram();
        }
    }

    void awaitDatagram() {
        if (net::udpos::readsWhenReady()) {
            // No buffer while waiting and no read before anything came: the
            // datagram is read once the reactor says it is there.
            socket_.async_wait(asio::socket_base::wait_read,
                               [self = shared_from_this()](const ErrorCode& result) { self->onReadable(result); });
            return;
        }
        socket_.async_receive(
            asio::buffer(wait_.buffer(), Wait::kLargestDatagram),
            [self = shared_from_this()](const ErrorCode& result, std::size_t size) { self->onReceive(result, size); });
    }

    void onReadable(const ErrorCode& result) {
        if (result) {
            onReceive(result, 0);
            return;
        }
        const auto handle = static_cast<std::intptr_t>(socket_.native_handle());
        std::vector<std::uint8_t> data;
        const auto read = net::udpos::takeWaitingDatagram(handle, Wait::kLargestDatagram, data);
        if (read.wouldBlock) {
            awaitDatagram();
            return;
        }
        if (read.error != 0) {
            onReceive(ErrorCode(read.error, boost::system::system_category()), 0);
            return;
        }
        wait_.deliver(Received{Received::Kind::Datagram, std::move(data)});
    }

    void onReceive(const ErrorCode& result, std::size_t size) {
        // A datagram longer than the buffer arrives cut to it, as the
        // blocking socket gives it.
        if (!result || result == asio::error::message_size) {
            const std::uint8_t* data = wait_.buffer();
            wait_.deliver(Received{Received::Kind::Datagram,
                                   std::vector<std::uint8_t>(data, data + (result ? Wait::kLargestDatagram : size))});
            return;
        }
        if (const auto kind = wait_.cutShort(result)) {
            wait_.deliver(Received{*kind, {}});
        } else if (reportsAnEarlierSend(result)) {
            awaitDatagram();
        } else {
            wait_.deliver(socketFailure("recv", result));
        }
    }

    using Wait = DatagramWait<RawProtocol::socket, Received>;
    RawProtocol::socket socket_;
    Wait wait_;
};

} // namespace

base::Result<std::shared_ptr<RawEchoSocket>> RawEchoSocket::adopt(Engine& engine, net::RawIcmpSocket socket) {
    auto strand = newStrand(contextOf(engine));
    RawProtocol::socket onEngine(strand);
    const auto family = socket.family();
    const auto handle = socket.release();
    ErrorCode error;
    onEngine.assign(icmpProtocol(family), static_cast<RawProtocol::socket::native_handle_type>(handle), error);
    if (error) {
        net::netos::closeSocket(handle);
        return socketFailure("socket", error);
    }
    return std::shared_ptr<RawEchoSocket>(std::make_shared<AsioRawEchoSocket>(strand, std::move(onEngine)));
}

void lookUpHostAddresses(Engine& engine, std::string name, HostResolver resolve, Clock::time_point deadline,
                         base::StopToken stop, HostsFound done) {
    using Found = base::Result<std::vector<net::IpAddress>>;
    auto& onEngine = contextOf(engine);
    auto lookup = [name, resolve = std::move(resolve)]() -> Found {
        return resolve ? resolve(name) : net::lookupHost(name);
    };
    lookUpOnEngine(
        onEngine, newStrand(onEngine), std::move(lookup), deadline, std::move(stop),
        [name, done = std::move(done)](LookupOutcome<Found> outcome) mutable {
            switch (outcome.end) {
            case net::LookupEnd::Answered:
                complete(done, std::move(*outcome.answer));
                return;
            case net::LookupEnd::TimedOut:
                complete(done, Found(base::Error{"lookup " + name + ": timed out", base::ErrorKind::Timeout}));
                return;
            case net::LookupEnd::Stopped:
                break;
            }
            complete(done, Found(base::Error{"lookup " + name + ": cancelled", base::ErrorKind::Cancelled}));
        });
}

} // namespace kestrune::engine
