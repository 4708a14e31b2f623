// The internal header comes first: it includes <utility> before Asio, which
// MinGW needs.
#include "engine/internal/context.h"

#include <boost/asio/steady_timer.hpp>

#include "engine/icmp_echo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/utf.h"
#include "os/error_text_windows.h"
#include "os/handles_windows.h"
#include "engine/icmp_echo_windows.h"

namespace kestrune::engine {

// The system's own reply structure has the layout echoedPayload reads.
static_assert(sizeof(ICMP_ECHO_REPLY) == sizeof(EchoReplyV4) &&
              offsetof(ICMP_ECHO_REPLY, Status) == offsetof(EchoReplyV4, status) &&
              offsetof(ICMP_ECHO_REPLY, DataSize) == offsetof(EchoReplyV4, dataSize) &&
              offsetof(ICMP_ECHO_REPLY, Data) == offsetof(EchoReplyV4, data));
static_assert(IP_SUCCESS == kEchoSucceeded);

namespace {

std::string systemText(DWORD code) {
    if (code >= IP_STATUS_BASE && code < IP_STATUS_BASE + 100) {
        // IP status codes have their own texts, outside the system table.
        wchar_t text[256] = {};
        DWORD size = static_cast<DWORD>(std::size(text));
        if (::GetIpErrorString(code, text, &size) == NO_ERROR) {
            std::string message = base::fromWide(text);
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                        message.back() == '.')) {
                message.pop_back();
            }
            if (!message.empty()) {
                return message;
            }
        }
        return "error " + std::to_string(code);
    }
    return os::windowsErrorCause(code);
}

using UniqueEvent = os::UniqueHandle;

struct IcmpCloser {
    void operator()(HANDLE handle) const { ::IcmpCloseHandle(handle); }
};

// Room the system needs beyond the reply structure and the echoed data: an
// ICMP error message (8 bytes) and an IO_STATUS_BLOCK (two pointers), plus
// slack for a reply that echoes more than was sent.
constexpr std::size_t kReplyExtra = 8 + 2 * sizeof(void*) + 64;

// One request in flight. The system writes into `reply` until `done` fires,
// and the ICMP handle stays open while it may.
struct Request {
    std::uint16_t tag = 0;
    std::size_t requestSize = 0;
    UniqueEvent done;
    std::unique_ptr<std::byte[]> reply;
    DWORD replySize = 0;
    std::shared_ptr<void> icmp;
};

VOID CALLBACK freeEndedRequest(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT wait, TP_WAIT_RESULT) {
    delete static_cast<Request*>(context);
    ::CloseThreadpoolWait(wait);
}

// Frees a request still in flight once the system has ended it, from the
// system's thread pool, so that nobody waits for the network.
void freeWhenEnded(std::unique_ptr<Request> request) noexcept {
    PTP_WAIT wait = ::CreateThreadpoolWait(&freeEndedRequest, request.get(), nullptr);
    // From here the pool owns the request; without a pool wait nobody does,
    // and it stays allocated for good: the system may still write into it.
    Request* owned = request.release();
    if (wait != nullptr) {
        ::SetThreadpoolWait(wait, owned->done.get(), nullptr);
    }
}

} // namespace

namespace {

using engine::Clock;
using engine::ErrorCode;
using engine::Strand;
namespace asio = engine::asio;

class EngineSystemEcho;

// Tells the engine when a request has ended, from the system's thread pool:
// a pool wait on a duplicate of the request's event, which the watch owns, so
// that freeWhenEnded may close the original whenever it likes. The watch
// frees itself once the event fired. (Asio's object_handle would do the same
// through RegisterWaitForSingleObject, but it unregisters the wait from
// inside its own callback, which trips an assertion in Wine's thread pool.)
struct EndWatch {
    // The pool may call after the engine went: the gate tells.
    std::shared_ptr<engine::EngineGate> gate;
    std::weak_ptr<EngineSystemEcho> owner;
    Request* request = nullptr; // compared only, never followed here
    HANDLE event = nullptr;
    PTP_WAIT wait = nullptr;

    ~EndWatch() {
        if (wait != nullptr) {
            ::CloseThreadpoolWait(wait);
        }
        if (event != nullptr) {
            ::CloseHandle(event);
        }
    }
};

VOID CALLBACK requestEnded(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT);

class EngineSystemEcho final : public SystemEcho, public std::enable_shared_from_this<EngineSystemEcho> {
public:
    EngineSystemEcho(engine::EngineContext& engine, net::IpFamily family, std::shared_ptr<void> icmp)
        : strand(engine::newStrand(engine)), gate_(engine.gate), family_(family), icmp_(std::move(icmp)),
          timer_(strand) {}

    ~EngineSystemEcho() override {
        for (auto& request : inFlight_) {
            freeWhenEnded(std::move(request));
        }
    }

    Strand strand;

    base::Status send(const net::IpAddress& to, std::uint16_t tag, std::span<const std::uint8_t> payload, int hopLimit,
                      std::chrono::milliseconds limit) override {
        auto request = std::make_unique<Request>();
        request->tag = tag;
        request->requestSize = payload.size();
        request->icmp = icmp_;
        request->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!request->done) {
            return base::Error{"create event: " + systemText(::GetLastError())};
        }
        auto watch = std::make_unique<EndWatch>();
        watch->gate = gate_;
        watch->owner = weak_from_this();
        watch->request = request.get();
        if (!::DuplicateHandle(::GetCurrentProcess(), request->done.get(), ::GetCurrentProcess(), &watch->event, 0,
                               FALSE, DUPLICATE_SAME_ACCESS)) {
            watch->event = nullptr;
            return base::Error{"duplicate handle: " + systemText(::GetLastError())};
        }
        watch->wait = ::CreateThreadpoolWait(&requestEnded, watch.get(), nullptr);
        if (watch->wait == nullptr) {
            return base::Error{"create wait: " + systemText(::GetLastError())};
        }
        const std::size_t header = family_ == net::IpFamily::v4 ? sizeof(ICMP_ECHO_REPLY) : sizeof(Icmpv6EchoReply);
        request->replySize = static_cast<DWORD>(header + payload.size() + kReplyExtra);
        request->reply = std::make_unique<std::byte[]>(request->replySize);

        IP_OPTION_INFORMATION options{};
        options.Ttl = static_cast<UCHAR>(std::clamp(hopLimit, 1, 255));
        const auto limitMs = static_cast<DWORD>(std::clamp<long long>(limit.count(), 1, 0x7fffffff));
        // The system only reads the request data, whatever the prototype says.
        auto* data = const_cast<std::uint8_t*>(payload.data());
        const auto dataSize = static_cast<WORD>(payload.size());
        DWORD answered = 0;
        if (family_ == net::IpFamily::v4) {
            IPAddr target = 0;
            std::memcpy(&target, to.bytes.data(), 4);
            answered = ::IcmpSendEcho2(icmp_.get(), request->done.get(), nullptr, nullptr, target, data, dataSize,
                                       &options, request->reply.get(), request->replySize, limitMs);
        } else {
            sockaddr_in6 source{};
            source.sin6_family = AF_INET6; // the unspecified address: the system picks
            sockaddr_in6 target{};
            target.sin6_family = AF_INET6;
            std::memcpy(&target.sin6_addr, to.bytes.data(), 16);
            target.sin6_scope_id = to.scopeId;
            answered = ::Icmp6SendEcho2(icmp_.get(), request->done.get(), nullptr, nullptr, &source, &target, data,
                                        dataSize, &options, request->reply.get(), request->replySize, limitMs);
        }
        if (answered == 0) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_IO_PENDING) {
                return base::Error{"sendto: " + systemText(code)};
            }
        } else {
            // Ended already (not expected with an event, but allowed): the
            // event may never fire, so fire it here for the watch.
            ::SetEvent(request->done.get());
        }
        // From here the pool owns the watch (requestEnded frees it).
        EndWatch* armed = watch.release();
        ::SetThreadpoolWait(armed->wait, armed->event, nullptr);
        inFlight_.push_back(std::move(request));
        return {};
    }

    std::size_t pending() const override { return inFlight_.size() + ended_.size(); }

    void wait(Clock::time_point deadline, base::StopToken stop, WaitDone done) override {
        asio::post(strand,
                   [self = shared_from_this(), deadline, stop = std::move(stop), done = std::move(done)]() mutable {
                       self->startWait(deadline, std::move(stop), std::move(done));
                   });
    }

    void onStop() {
        if (done_) {
            deliver(Ended{Ended::Kind::stopped, 0, std::nullopt});
        }
    }

    void ended(Request* request) {
        asio::post(strand, [self = shared_from_this(), request] { self->onEnded(request); });
    }

private:
    void startWait(Clock::time_point deadline, base::StopToken stop, WaitDone done) {
        done_ = std::move(done);
        if (stop.stop_requested()) {
            deliver(Ended{Ended::Kind::stopped, 0, std::nullopt});
            return;
        }
        if (!ended_.empty()) {
            deliverOldest();
            return;
        }
        if (Clock::now() >= deadline) {
            deliver(Ended{Ended::Kind::timeout, 0, std::nullopt});
            return;
        }
        engine::hookStop(stopHook_, stop, shared_from_this());
        timer_.expires_at(engine::clampDeadline(deadline));
        timer_.async_wait([self = shared_from_this()](const ErrorCode& result) {
            if (result != asio::error::operation_aborted && self->done_) {
                self->deliver(Ended{Ended::Kind::timeout, 0, std::nullopt});
            }
        });
    }

    void onEnded(Request* request) {
        const auto found =
            std::find_if(inFlight_.begin(), inFlight_.end(),
                         [request](const std::unique_ptr<Request>& flight) { return flight.get() == request; });
        if (found == inFlight_.end()) {
            return;
        }
        const DWORD replies = family_ == net::IpFamily::v4
                                  ? ::IcmpParseReplies(request->reply.get(), request->replySize)
                                  : ::Icmp6ParseReplies(request->reply.get(), request->replySize);
        Ended ended{Ended::Kind::ended, request->tag, std::nullopt};
        if (replies != 0) {
            ended.echoed =
                echoedPayload(family_, std::span(request->reply.get(), request->replySize), request->requestSize);
        }
        inFlight_.erase(found);
        ended_.push_back(std::move(ended));
        if (done_) {
            deliverOldest();
        }
    }

    void deliverOldest() {
        Ended oldest = std::move(ended_.front());
        ended_.pop_front();
        deliver(std::move(oldest));
    }

    void deliver(base::Result<Ended> outcome) {
        ErrorCode ignored;
        timer_.cancel(ignored);
        stopHook_.reset();
        engine::complete(done_, std::move(outcome));
    }

    std::shared_ptr<engine::EngineGate> gate_;
    const net::IpFamily family_;
    std::shared_ptr<void> icmp_;
    asio::steady_timer timer_;
    std::deque<std::unique_ptr<Request>> inFlight_;
    std::deque<Ended> ended_; // ended, not yet reported
    WaitDone done_;
    std::optional<engine::StopHook> stopHook_;
};

VOID CALLBACK requestEnded(PTP_CALLBACK_INSTANCE, PVOID context, PTP_WAIT, TP_WAIT_RESULT) {
    // Closing the pool wait here is allowed: the pool frees it once this
    // callback has returned.
    std::unique_ptr<EndWatch> watch(static_cast<EndWatch*>(context));
    watch->gate->ifOpen([&] {
        if (auto owner = watch->owner.lock()) {
            owner->ended(watch->request);
        }
    });
}

} // namespace

base::Result<std::shared_ptr<SystemEcho>> SystemEcho::open(engine::Engine& engine, net::IpFamily family) {
    const HANDLE handle = family == net::IpFamily::v4 ? ::IcmpCreateFile() : ::Icmp6CreateFile();
    if (handle == INVALID_HANDLE_VALUE) {
        return base::Error{"icmp handle: " + systemText(::GetLastError())};
    }
    std::shared_ptr<void> icmp(handle, IcmpCloser{});
    return std::shared_ptr<SystemEcho>(
        std::make_shared<EngineSystemEcho>(engine::contextOf(engine), family, std::move(icmp)));
}

} // namespace kestrune::engine
