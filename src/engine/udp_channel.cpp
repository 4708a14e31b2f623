// The engine's UDP side: opening a connected socket to a host and the
// channel a request/response protocol speaks over it. The internal header
// comes first: it includes <utility> before Asio, which MinGW needs.
#include "engine/internal/context.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "engine/internal/async_lookup.h"
#include "engine/internal/datagram_wait.h"
#include "net/datagram.h"
#include "net/resolver.h"
#include "net/socket_error.h"
#include "net/udp_addresses.h"

namespace kestrune::engine {
namespace {

// UDP errors report the system's own sentence.
base::Error udpError(std::string_view context, int code) {
    return net::socketError(context, code, net::SocketWording::System);
}

class AsioUdpChannel final : public UdpChannel, public std::enable_shared_from_this<AsioUdpChannel> {
public:
    AsioUdpChannel(Strand channelStrand, EngineSocket<asio::ip::udp::socket> socket, std::string remote)
        : strand(std::move(channelStrand)), socket_(std::move(socket)), wait_(strand, socket_),
          remote_(std::move(remote)) {}

    Strand strand;

    const std::string& remote() const override { return remote_; }

    base::Status send(std::span<const std::uint8_t> datagram) override {
        ErrorCode error;
        socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, error);
        if (error) {
            return udpError("write udp " + remote_, error.value());
        }
        return base::Status::success();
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
        if (!wait_.begin(shared_from_this(), deadline, stop, std::move(done))) {
            return;
        }
        if (net::udpos::readsWhenReady()) {
            awaitReadable();
            return;
        }
        socket_.async_receive(
            asio::buffer(wait_.buffer(), Wait::kLargestDatagram),
            [self = shared_from_this()](const ErrorCode& result, std::size_t size) { self->onReceive(result, size); });
    }

    // The wait itself holds no buffer, and there is no read before anything
    // came: the datagram is read once the reactor says it is there.
    void awaitReadable() {
        socket_.async_wait(asio::socket_base::wait_read,
                           [self = shared_from_this()](const ErrorCode& result) { self->onReadable(result); });
    }

    void onReadable(const ErrorCode& result) {
        if (result) {
            onReceive(result, 0);
            return;
        }
        // A buffer of the waiting datagram's size, up to the largest a
        // receive takes (a longer one arrives cut to it).
        const auto handle = static_cast<std::intptr_t>(socket_.native_handle());
        std::vector<std::uint8_t> data;
        const auto read = net::udpos::takeWaitingDatagram(handle, Wait::kLargestDatagram, data);
        if (read.wouldBlock) {
            awaitReadable(); // woken for nothing: the datagram went elsewhere
            return;
        }
        if (read.error != 0) {
            // An error the peer's host reported (port unreachable) is the
            // socket's error, which the read gives back.
            wait_.deliver(udpError("read udp " + remote_, read.error));
            return;
        }
        wait_.deliver(Received{Received::Kind::Datagram, std::move(data)});
    }

    void onReceive(const ErrorCode& result, std::size_t size) {
        if (!result) {
            const std::uint8_t* data = wait_.buffer();
            wait_.deliver(Received{Received::Kind::Datagram, std::vector<std::uint8_t>(data, data + size)});
        } else if (const auto kind = wait_.cutShort(result)) {
            wait_.deliver(Received{*kind, {}});
        } else {
            wait_.deliver(udpError("read udp " + remote_, result.value()));
        }
    }

    using Wait = DatagramWait<EngineSocket<asio::ip::udp::socket>, Received>;
    EngineSocket<asio::ip::udp::socket> socket_;
    Wait wait_;
    const std::string remote_;
};

// Opens a UDP channel: the lookup when the host is a name, then the first
// address that takes a connected socket.
class UdpOpen : public std::enable_shared_from_this<UdpOpen> {
public:
    UdpOpen(EngineContext& engine, std::string host, std::uint16_t port, base::StopToken stop, Engine::UdpOpened done)
        : strand(newStrand(engine)), engine_(engine), host_(std::move(host)), port_(port), stop_(std::move(stop)),
          done_(std::move(done)) {}

    Strand strand;

    void start(Clock::time_point lookupDeadline) {
        if (auto literal = net::parseAddressLiteral(host_)) {
            connect({*literal});
            return;
        }
        lookUpOnEngine(
            engine_, strand, [host = host_] { return net::resolveName(host); }, lookupDeadline, stop_,
            [self = shared_from_this()](LookupOutcome<net::NameLookup> outcome) {
                self->onLookup(std::move(outcome));
            });
    }

private:
    void onLookup(LookupOutcome<net::NameLookup> outcome) {
        if (outcome.end != net::LookupEnd::Answered) {
            const bool stopped = outcome.end == net::LookupEnd::Stopped;
            finish(base::Error{net::udpos::lookupCutShort(host_, stopped),
                               stopped ? base::ErrorKind::Cancelled : base::ErrorKind::Timeout});
            return;
        }
        if (!outcome.answer->answered()) {
            finish(base::Error{"lookup " + host_ + ": " + net::udpos::lookupErrorText(*outcome.answer)});
            return;
        }
        connect(outcome.answer->addresses);
    }

    void connect(const std::vector<net::IpAddress>& addresses) {
        base::Error lastError{"no address"};
        for (const auto& address : addresses) {
            const std::string remote = net::udpos::addressText(address, port_);
            const asio::ip::udp::endpoint peer(asioAddress(address), port_);
            auto channelStrand = newStrand(engine_);
            EngineSocket<asio::ip::udp::socket> socket(channelStrand);
            int error = openSocket(socket, peer.protocol());
            if (error == 0) {
                socket.knownNonBlocking();
                ErrorCode connected;
                socket.connect(peer, connected);
                error = connected.value();
            }
            if (error != 0) {
                lastError = udpError("dial udp " + remote, error);
                continue;
            }
            finish(std::shared_ptr<UdpChannel>(
                std::make_shared<AsioUdpChannel>(channelStrand, std::move(socket), remote)));
            return;
        }
        finish(std::move(lastError));
    }

    void finish(base::Result<std::shared_ptr<UdpChannel>> result) { complete(done_, std::move(result)); }

    EngineContext& engine_;
    const std::string host_;
    const std::uint16_t port_;
    base::StopToken stop_;
    Engine::UdpOpened done_;
};

} // namespace

void Engine::openUDP(std::string host, std::uint16_t port, Clock::duration lookupLimit, base::StopToken stop,
                     UdpOpened done) {
    const auto deadline = base::deadlineAfter(lookupLimit);
    auto open = std::make_shared<UdpOpen>(contextOf(*this), std::move(host), port, std::move(stop), std::move(done));
    asio::post(open->strand, [open, deadline] { open->start(deadline); });
}

} // namespace kestrune::engine
