/*
 * Sends echo requests without waiting for them and collects their ends later, one at a time.
 * send() starts an asynchronous call on the shared ICMP handle, tied to an event and a reply
 * buffer held by a Request, and queues that Request in State::pending. wait() sleeps on those
 * events together with a stop event, takes one ended Request off the queue and has its buffer
 * parsed by echoedPayload(). Requests still queued when the State is destroyed go to the system's
 * thread pool, which frees each one after its event fires. Both calls need an object that has not
 * been moved from.
 */
#include "platform/icmp_echo.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/utf.h"
#include "platform/icmp_echo_windows.h"

namespace kestrune::platform {
namespace {

// Callers pass a code they have already read, since the calls made here can change the thread's
// last error.
std::string systemText(DWORD code) {
    std::wstring wide;
    // IP_STATUS_BASE is 11000, so codes 11000 to 11099 take this branch; a request timeout, 11010,
    // is one of them.
    if (code >= IP_STATUS_BASE && code < IP_STATUS_BASE + 100) {
        // IP status codes have their own texts, outside the system table.
        wchar_t text[256] = {};
        DWORD size = static_cast<DWORD>(std::size(text));
        if (::GetIpErrorString(code, text, &size) == NO_ERROR) {
            wide = text;
        }
    } else {
        wchar_t* text = nullptr;
        const DWORD length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                                  FORMAT_MESSAGE_IGNORE_INSERTS,
                                              nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (length != 0 && text != nullptr) {
            wide.assign(text, length);
            ::LocalFree(text);
        }
    }
    std::string message = base::fromWide(wide);
    // System messages usually end in a full stop and a line break, which would read badly inside a
    // longer error text.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.')) {
        message.pop_back();
    }
    // A code without a text still yields something to search for: 1234 becomes "error 1234".
    return message.empty() ? "error " + std::to_string(code) : message;
}

struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};
using UniqueEvent = std::unique_ptr<void, HandleCloser>;

// Handles from IcmpCreateFile and Icmp6CreateFile have their own closing call; CloseHandle is not
// for them.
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
    // Length of the payload sent. The IPv6 reply structure carries no data length, so
    // echoedPayload() needs this as its bound.
    std::size_t requestSize = 0;
    // Passed to the system as the completion event. It must stay open as long as the request is in
    // flight.
    UniqueEvent done;
    std::unique_ptr<std::byte[]> reply;
    DWORD replySize = 0;
    // A share of the State's handle. It lets a request outlive its SystemEcho, and the last share
    // to go closes the handle.
    std::shared_ptr<void> icmp;
};

// Runs once `done` has fired, so the system no longer writes into the reply. Deleting the request
// frees its buffer and event and gives up its share of the ICMP handle; the wait object then
// closes itself, since nobody else keeps it.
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

// Gets the echoed bytes out of a parsed reply buffer, or nullopt when the status is not success or
// the data does not fit the buffer. An empty vector is different from nullopt: the target
// answered, with no data.
std::optional<std::vector<std::uint8_t>> echoedPayload(IpFamily family, std::span<const std::byte> buffer,
                                                       std::size_t requestSize) {
    if (family == IpFamily::v4) {
        ICMP_ECHO_REPLY reply;
        if (buffer.size() < sizeof reply) {
            return std::nullopt;
        }
        // Copied out because a plain byte buffer promises no alignment for the structure.
        std::memcpy(&reply, buffer.data(), sizeof reply);
        if (reply.Status != IP_SUCCESS) {
            return std::nullopt;
        }
        // The IPv4 reply points at its data instead of holding it. The pointer is compared as a
        // number and used only when the whole range lies in the buffer. With a 160-byte buffer and
        // data at offset 40, at most 120 bytes are accepted. Subtracting from `end` avoids the
        // overflow that adding DataSize to `data` could cause.
        const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
        const auto end = begin + buffer.size();
        const auto data = reinterpret_cast<std::uintptr_t>(reply.Data);
        if (data < begin || data > end || reply.DataSize > end - data) {
            return std::nullopt;
        }
        const auto* first = buffer.data() + (data - begin);
        std::vector<std::uint8_t> payload(reply.DataSize);
        std::memcpy(payload.data(), first, payload.size());
        return payload;
    }
    Icmpv6EchoReply reply;
    if (buffer.size() < sizeof reply) {
        return std::nullopt;
    }
    std::memcpy(&reply, buffer.data(), sizeof reply);
    if (reply.status != IP_SUCCESS) {
        return std::nullopt;
    }
    // IPv6 data follows the structure directly. The size check above keeps this subtraction from
    // wrapping, and the minimum keeps the copy inside the buffer.
    const std::size_t size = std::min(requestSize, buffer.size() - sizeof reply);
    std::vector<std::uint8_t> payload(size);
    std::memcpy(payload.data(), buffer.data() + sizeof reply, size);
    return payload;
}

// What a SystemEcho owns. Moving the outer object moves only the pointer, so the event handles and
// queued requests stay where they are.
struct SystemEcho::State {
    std::shared_ptr<void> icmp;
    UniqueEvent stopped; // set by the stop callback of a wait
    std::deque<std::unique_ptr<Request>> pending; // oldest first

    // Also runs when a SystemEcho is assigned over. Freeing the requests directly would take the
    // buffers away from under the system.
    ~State() {
        for (auto& request : pending) {
            freeWhenEnded(std::move(request));
        }
    }
};

base::Result<SystemEcho> SystemEcho::open(IpFamily family) {
    const HANDLE handle = family == IpFamily::v4 ? ::IcmpCreateFile() : ::Icmp6CreateFile();
    if (handle == INVALID_HANDLE_VALUE) {
        return base::Error{"icmp handle: " + systemText(::GetLastError())};
    }
    auto state = std::make_unique<State>();
    // Owned from here on, so the early return below closes the handle too.
    state->icmp = std::shared_ptr<void>(handle, IcmpCloser{});
    // Manual reset: once set it stays set until the next wait() clears it.
    state->stopped.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!state->stopped) {
        return base::Error{"create event: " + systemText(::GetLastError())};
    }
    return SystemEcho(std::move(state), family);
}

SystemEcho::SystemEcho(std::unique_ptr<State> state, IpFamily family) : state_(std::move(state)), family_(family) {}
SystemEcho::SystemEcho(SystemEcho&& other) noexcept = default;
SystemEcho& SystemEcho::operator=(SystemEcho&& other) noexcept = default;
SystemEcho::~SystemEcho() = default;

std::size_t SystemEcho::pending() const { return state_ ? state_->pending.size() : 0; }

// Nothing is queued unless the system accepted the request; on an error the Request is freed on
// return and no end is reported for its tag. `to` must be of the family given to open(), which is
// not checked here.
base::Status SystemEcho::send(const HostAddress& to, std::uint16_t tag, std::span<const std::uint8_t> payload,
                              int hopLimit, std::chrono::milliseconds limit) {
    auto request = std::make_unique<Request>();
    request->tag = tag;
    request->requestSize = payload.size();
    request->icmp = state_->icmp;
    // Manual reset, so a request that ends between two calls of wait() is still seen as ended by
    // the later one.
    request->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!request->done) {
        return base::Error{"create event: " + systemText(::GetLastError())};
    }
    const std::size_t header = family_ == IpFamily::v4 ? sizeof(ICMP_ECHO_REPLY) : sizeof(Icmpv6EchoReply);
    // On 64-bit Windows an IPv4 request with 32 bytes of payload gets 40 + 32 + 88 = 160 bytes.
    request->replySize = static_cast<DWORD>(header + payload.size() + kReplyExtra);
    request->reply = std::make_unique<std::byte[]>(request->replySize);

    IP_OPTION_INFORMATION options{};
    // The field is one byte: without the clamp 300 would wrap to 44. Zero and negative values
    // become 1.
    options.Ttl = static_cast<UCHAR>(std::clamp(hopLimit, 1, 255));
    // A zero or negative limit becomes 1 ms, and the upper bound of about 24 days keeps the cast
    // from wrapping.
    const auto limitMs = static_cast<DWORD>(std::clamp<long long>(limit.count(), 1, 0x7fffffff));
    // The system only reads the request data, whatever the prototype says.
    auto* data = const_cast<std::uint8_t*>(payload.data());
    const auto dataSize = static_cast<WORD>(payload.size());
    DWORD answered = 0;
    if (family_ == IpFamily::v4) {
        IPAddr target = 0;
        // IPAddr is in network byte order, so the bytes are copied as they stand.
        std::memcpy(&target, to.bytes.data(), 4);
        answered = ::IcmpSendEcho2(state_->icmp.get(), request->done.get(), nullptr, nullptr, target, data, dataSize,
                                   &options, request->reply.get(), request->replySize, limitMs);
    } else {
        sockaddr_in6 source{};
        source.sin6_family = AF_INET6; // the unspecified address: the system picks
        sockaddr_in6 target{};
        target.sin6_family = AF_INET6;
        std::memcpy(&target.sin6_addr, to.bytes.data(), 16);
        // Link-local targets are ambiguous without the interface this names.
        target.sin6_scope_id = to.scopeId;
        answered = ::Icmp6SendEcho2(state_->icmp.get(), request->done.get(), nullptr, nullptr, &source, &target, data,
                                    dataSize, &options, request->reply.get(), request->replySize, limitMs);
    }
    if (answered == 0) {
        const DWORD code = ::GetLastError();
        // Pending is the normal outcome with an event. With another code nothing is in flight, so
        // the buffer may go at once.
        if (code != ERROR_IO_PENDING) {
            return base::Error{"sendto: " + systemText(code)};
        }
    } else {
        // Ended already (not expected with an event, but allowed): the event
        // may never fire, so fire it here for wait().
        ::SetEvent(request->done.get());
    }
    // Appending keeps the queue in sending order, which wait() relies on to watch the oldest
    // requests first.
    state_->pending.push_back(std::move(request));
    return {};
}

base::Result<SystemEcho::Ended> SystemEcho::wait(std::chrono::steady_clock::time_point deadline,
                                                 base::StopToken stop) {
    struct Fire {
        HANDLE event;
        void operator()() const { ::SetEvent(event); }
    };
    ::ResetEvent(state_->stopped.get());
    // Wakes a sleeping wait when the stop comes from another thread. The callback is unregistered
    // on return, before the event could be closed.
    base::StopCallback<Fire> onStop(stop, Fire{state_->stopped.get()});

    for (;;) {
        // Checked first on every round, so a stop wins over requests that have ended; those stay
        // queued for a later call.
        if (stop.stop_requested()) {
            return Ended{Wait::stopped, 0, std::nullopt};
        }
        // The stop first, then the oldest requests: a wait takes at most
        // MAXIMUM_WAIT_OBJECTS handles, and older requests end first.
        HANDLE events[MAXIMUM_WAIT_OBJECTS];
        DWORD count = 0;
        events[count++] = state_->stopped.get();
        for (const auto& request : state_->pending) {
            // The limit is 64 handles: the stop and the 63 oldest requests. Later ones move into
            // view as earlier ones are reported.
            if (count == MAXIMUM_WAIT_OBJECTS) {
                break;
            }
            events[count++] = request->done.get();
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        // Rounded up so that a remaining 0.4 ms sleeps 1 ms instead of spinning. A past deadline
        // gives 0, which still picks up a request that has already ended. With 90 s left the first
        // sleep is cut to 60 s and the loop comes round for the rest.
        const auto ms = std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, 60000);
        const DWORD woke = ::WaitForMultipleObjects(count, events, FALSE, static_cast<DWORD>(ms));
        if (woke == WAIT_FAILED) {
            return base::Error{"wait: " + systemText(::GetLastError())};
        }
        if (woke == WAIT_TIMEOUT) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return Ended{Wait::timeout, 0, std::nullopt};
            }
            continue;
        }
        const DWORD index = woke - WAIT_OBJECT_0;
        if (index == 0 || index >= count) {
            continue; // the stop, seen at the top
        }
        // Slot 0 is the stop, so events[i] belongs to pending[i - 1]. The queue has not changed
        // since the array was filled.
        auto found = state_->pending.begin() + static_cast<std::ptrdiff_t>(index - 1);
        std::unique_ptr<Request> request = std::move(*found);
        state_->pending.erase(found);
        // The parse call must come before the buffer is read as reply structures. It returns 0
        // when no reply came; an expired TTL can count as a reply, and echoedPayload() then turns
        // it down by its status.
        const DWORD replies = family_ == IpFamily::v4
                                  ? ::IcmpParseReplies(request->reply.get(), request->replySize)
                                  : ::Icmp6ParseReplies(request->reply.get(), request->replySize);
        Ended ended{Wait::ended, request->tag, std::nullopt};
        if (replies != 0) {
            ended.echoed = echoedPayload(family_, std::span(request->reply.get(), request->replySize),
                                         request->requestSize);
        }
        return ended;
    }
}

} // namespace kestrune::platform
