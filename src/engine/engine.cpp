// Asio carries the sockets and timers: epoll on Linux, an I/O completion
// port on Windows (ConnectEx, overlapped receives). The internal header
// comes first: it includes <utility> before Asio, which MinGW needs.
#include "engine/engine_impl.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.h"
#include "net/dial_os.h"
#include "net/sockets.h"
#include "net/udp_addresses.h"

namespace kestrune::engine {
namespace {

unsigned defaultThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores, 1u, 4u);
}

} // namespace

Engine::Impl::Impl(const EngineOptions& options)
    : threadCount(options.threads > 0 ? options.threads : defaultThreads()),
      io(static_cast<int>(threadCount)),
      work(asio::make_work_guard(io)),
      lookups(options.lookupThreads) {}

namespace {

// One TCP dial: the lookup when the host is a name, then each address in
// turn with its share of the time left. Everything runs on its strand.
class TcpDial : public std::enable_shared_from_this<TcpDial> {
public:
    TcpDial(Engine::Impl* engine, Clock::time_point deadline, base::StopToken stop,
            Engine::DialDone done)
        : strand(asio::make_strand(engine->io)),
          engine_(engine),
          socket_(strand),
          timer_(strand),
          deadline_(deadline),
          stop_(std::move(stop)),
          done_(std::move(done)) {}

    Strand strand;

    ~TcpDial() {
        if (firstStart_) {
            net::netos::closeSocket(firstStart_->handle);
        }
    }

    // Settles a dial to a single literal address whose outcome the connect
    // call gives at once; false when it must wait (then nothing happened).
    bool tryAtOnce(const net::netos::DialTarget& target) {
        if (target.addresses.size() != 1 || stop_.stop_requested()) {
            return false;
        }
        const auto& address = target.addresses.front();
        const auto started = net::netos::startConnect(address, target.port);
        switch (started.state) {
        case net::netos::ConnectStart::State::Connected:
            finished_ = true;
            complete(done_, base::Status::success());
            return true;
        case net::netos::ConnectStart::State::Failed:
            finished_ = true;
            complete(done_, base::Status(base::Error{net::netos::dialFailure(
                                address, target.port, "connect: " + net::netos::socketErrorText(started.error))}));
            return true;
        case net::netos::ConnectStart::State::NoSocket:
            finished_ = true;
            complete(done_, base::Status(base::Error{net::netos::dialFailure(
                                address, target.port, "socket: " + net::netos::socketErrorText(started.error))}));
            return true;
        case net::netos::ConnectStart::State::Pending:
            firstStart_ = started; // the engine waits on this very attempt
            return false;
        }
        return false;
    }

    void start(net::netos::DialTarget target) {
        target_ = std::move(target);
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
            finish(base::Error{net::netos::lookupFailure(target_.host, net::netos::kCanceled)});
        }
    }

private:
    void lookUp() {
        lookUpOnEngine(
            *engine_, strand, [host = target_.host] { return net::resolveName(host); }, deadline_, stop_,
            [self = shared_from_this()](LookupOutcome<net::NameLookup> outcome) { self->onLookup(std::move(outcome)); });
    }

    void onLookup(LookupOutcome<net::NameLookup> outcome) {
        if (finished_) {
            return;
        }
        if (outcome.end != net::LookupEnd::Answered) {
            const bool stopped = outcome.end == net::LookupEnd::Stopped;
            finish(base::Error{net::netos::lookupFailure(target_.host, stopped ? net::netos::kCanceled : net::netos::kTimeout)});
            return;
        }
        auto& answer = *outcome.answer;
        if (!answer.answered()) {
            finish(base::Error{net::netos::lookupFailure(target_.host, net::netos::lookupFailureCause(answer))});
            return;
        }
        if (answer.addresses.empty()) {
            finish(base::Error{net::netos::lookupFailure(target_.host, "no such host")});
            return;
        }
        target_.addresses = std::move(answer.addresses);
        next(0);
    }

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
            fail(address, stopped_ ? net::netos::kCanceled : net::netos::kTimeout);
            finish(std::move(*firstError_));
            return;
        }
        const auto started =
            index == 0 && firstStart_ ? *firstStart_ : net::netos::startConnect(address, target_.port);
        firstStart_.reset();
        switch (started.state) {
        case net::netos::ConnectStart::State::Connected:
            finish(base::Status::success());
            return;
        case net::netos::ConnectStart::State::NoSocket:
            fail(address, "socket: " + net::netos::socketErrorText(started.error));
            next(index + 1);
            return;
        case net::netos::ConnectStart::State::Failed:
            fail(address, "connect: " + net::netos::socketErrorText(started.error));
            next(index + 1);
            return;
        case net::netos::ConnectStart::State::Pending:
            break;
        }
        const asio::ip::tcp::endpoint peer(asioAddress(address), static_cast<std::uint16_t>(target_.port));
        ErrorCode assigned;
        socket_.assign(peer.protocol(), static_cast<asio::ip::tcp::socket::native_handle_type>(started.handle),
                       assigned);
        if (assigned) {
            net::netos::closeSocket(started.handle);
            fail(address, "socket: " + net::netos::socketErrorText(assigned.value()));
            next(index + 1);
            return;
        }
        attemptTimedOut_ = false;
        connecting_ = true;
        armTimer(net::netos::partialDeadline(now, deadline_, target_.addresses.size() - index));
        if (!started.begun) {
            socket_.async_connect(peer, [self = shared_from_this()](const ErrorCode& result) { self->onConnect(result); });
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
            finish(base::Status::success());
            return;
        }
        const auto& address = target_.addresses[index_];
        if (stopped_) {
            fail(address, net::netos::kCanceled);
            finish(std::move(*firstError_));
            return;
        }
        if (attemptTimedOut_ || result == asio::error::operation_aborted) {
            fail(address, net::netos::kTimeout);
        } else {
            fail(address, "connect: " + net::netos::socketErrorText(result.value()));
        }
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

    void fail(const net::IpAddress& address, std::string_view cause) {
        if (!firstError_) {
            firstError_ = base::Error{net::netos::dialFailure(address, target_.port, cause)};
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

    Engine::Impl* engine_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    const Clock::time_point deadline_;
    base::StopToken stop_;
    Engine::DialDone done_;
    std::optional<StopHook> stopHook_;
    net::netos::DialTarget target_;
    // An attempt begun on the caller's thread, still pending.
    std::optional<net::netos::ConnectStart> firstStart_;
    std::optional<base::Error> firstError_;
    std::size_t index_ = 0;
    bool connecting_ = false;
    bool attemptTimedOut_ = false;
    bool stopped_ = false;
    bool finished_ = false;
};

class AsioUdpChannel final : public UdpChannel, public std::enable_shared_from_this<AsioUdpChannel> {
public:
    AsioUdpChannel(Strand channelStrand, asio::ip::udp::socket socket, std::string remote)
        : strand(std::move(channelStrand)), socket_(std::move(socket)), wait_(strand, socket_), remote_(std::move(remote)) {}

    Strand strand;

    const std::string& remote() const override { return remote_; }

    base::Status send(std::span<const std::uint8_t> datagram) override {
        ErrorCode error;
        socket_.send(asio::buffer(datagram.data(), datagram.size()), 0, error);
        if (error) {
            return base::Error{"write udp " + remote_ + ": " + net::udpos::socketErrorText(error.value())};
        }
        return base::Status::success();
    }

    void receive(Clock::time_point deadline, base::StopToken stop, ReceiveDone done) override {
        asio::post(strand, [self = shared_from_this(), deadline, stop = std::move(stop),
                            done = std::move(done)]() mutable {
            self->startReceive(deadline, std::move(stop), std::move(done));
        });
    }

    void onStop() { wait_.stop(); }

private:
    void startReceive(Clock::time_point deadline, base::StopToken stop, ReceiveDone done) {
        if (!wait_.begin(shared_from_this(), deadline, stop, std::move(done))) {
            return;
        }
        socket_.async_receive(asio::buffer(wait_.buffer(), Wait::kLargestDatagram),
                              [self = shared_from_this()](const ErrorCode& result, std::size_t size) {
                                  self->onReceive(result, size);
                              });
    }

    void onReceive(const ErrorCode& result, std::size_t size) {
        if (!result) {
            const std::uint8_t* data = wait_.buffer();
            wait_.deliver(Received{Received::Kind::Datagram, std::vector<std::uint8_t>(data, data + size)});
        } else if (const auto kind = wait_.cutShort(result)) {
            wait_.deliver(Received{*kind, {}});
        } else {
            wait_.deliver(base::Error{"read udp " + remote_ + ": " + net::udpos::socketErrorText(result.value())});
        }
    }

    using Wait = DatagramWait<asio::ip::udp::socket, Received>;
    asio::ip::udp::socket socket_;
    Wait wait_;
    const std::string remote_;
};

// Opens a UDP channel: the lookup when the host is a name, then the first
// address that takes a connected socket.
class UdpOpen : public std::enable_shared_from_this<UdpOpen> {
public:
    UdpOpen(Engine::Impl* engine, std::string host, std::uint16_t port, base::StopToken stop,
            Engine::UdpOpened done)
        : strand(asio::make_strand(engine->io)),
          engine_(engine),
          host_(std::move(host)),
          port_(port),
          stop_(std::move(stop)),
          done_(std::move(done)) {}

    Strand strand;

    void start(Clock::time_point lookupDeadline) {
        if (auto literal = net::parseAddressLiteral(host_)) {
            connect({*literal});
            return;
        }
        lookUpOnEngine(*engine_, strand, [host = host_] { return net::resolveName(host); }, lookupDeadline, stop_,
                       [self = shared_from_this()](LookupOutcome<net::NameLookup> outcome) {
                           self->onLookup(std::move(outcome));
                       });
    }

private:
    void onLookup(LookupOutcome<net::NameLookup> outcome) {
        if (outcome.end != net::LookupEnd::Answered) {
            finish(base::Error{net::udpos::lookupCutShort(host_, outcome.end == net::LookupEnd::Stopped)});
            return;
        }
        if (!outcome.answer->answered()) {
            finish(base::Error{"lookup " + host_ + ": " + net::udpos::lookupErrorText(*outcome.answer)});
            return;
        }
        connect(outcome.answer->addresses);
    }

    void connect(const std::vector<net::IpAddress>& addresses) {
        std::string lastError = "no address";
        for (const auto& address : addresses) {
            const std::string remote = net::udpos::addressText(address, port_);
            const asio::ip::udp::endpoint peer(asioAddress(address), port_);
            auto channelStrand = asio::make_strand(engine_->io);
            asio::ip::udp::socket socket(channelStrand);
            int error = openSocket(socket, peer.protocol());
            if (error == 0) {
                ErrorCode connected;
                socket.connect(peer, connected);
                error = connected.value();
            }
            if (error != 0) {
                lastError = "dial udp " + remote + ": " + net::udpos::socketErrorText(error);
                continue;
            }
            finish(std::shared_ptr<UdpChannel>(std::make_shared<AsioUdpChannel>(channelStrand, std::move(socket), remote)));
            return;
        }
        finish(base::Error{lastError});
    }

    void finish(base::Result<std::shared_ptr<UdpChannel>> result) { complete(done_, std::move(result)); }

    Engine::Impl* engine_;
    const std::string host_;
    const std::uint16_t port_;
    base::StopToken stop_;
    Engine::UdpOpened done_;
};

} // namespace

Engine::Impl& Engine::impl() { return *impl_; }

Engine::Engine(EngineOptions options) : impl_(std::make_shared<Impl>(options)) {
    net::startSockets();
    for (unsigned i = 0; i < impl_->threadCount; ++i) {
        try {
            impl_->threads.emplace_back([impl = impl_.get()] {
                for (;;) {
                    try {
                        impl->io.run();
                        return;
                    } catch (const std::exception& error) {
                        base::logLine(std::string("engine: ") + error.what());
                    } catch (...) {
                        base::logLine("engine: unknown failure");
                    }
                }
            });
        } catch (const std::system_error& error) {
            base::logLine(std::string("engine: cannot start a thread: ") + error.what());
            if (!impl_->threads.empty()) {
                break;
            }
            throw; // no thread at all: the engine cannot work
        }
    }
}

Engine::~Engine() {
    impl_->lookups.close();
    impl_->work.reset();
    impl_->io.stop();
    for (auto& thread : impl_->threads) {
        thread.join();
    }
    // Operations still queued go with the context, which closes their
    // sockets and calls none of their completions.
}

void Engine::post(std::function<void()> work) {
    asio::post(impl_->io, [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            base::logLine(std::string("engine: posted work failed: ") + error.what());
        }
    });
}

unsigned Engine::threadCount() const { return static_cast<unsigned>(impl_->threads.size()); }

void Engine::dialTCP(std::string address, std::chrono::nanoseconds limit, base::StopToken stop, DialDone done) {
    const auto deadline = base::deadlineAfter(limit);
    auto target = net::netos::parseDialTarget(address);
    if (!target) {
        complete(done, base::Status(base::Error{target.error()}));
        return;
    }
    auto dial = std::make_shared<TcpDial>(impl_.get(), deadline, std::move(stop), std::move(done));
    // An address literal whose peer answers within the connect call ends
    // here, on the caller's thread, without a round through the reactor.
    if (dial->tryAtOnce(*target)) {
        return;
    }
    asio::post(dial->strand, [dial, target = std::move(*target)]() mutable { dial->start(std::move(target)); });
}

void Engine::openUDP(std::string host, std::uint16_t port, Clock::duration lookupLimit, base::StopToken stop,
                     UdpOpened done) {
    const auto deadline = base::deadlineAfter(lookupLimit);
    auto open = std::make_shared<UdpOpen>(impl_.get(), std::move(host), port, std::move(stop), std::move(done));
    asio::post(open->strand, [open, deadline] { open->start(deadline); });
}

} // namespace kestrune::engine
