#include "check/snmp_client.h"

#include <algorithm>
#include <random>

namespace kestrune::check {
namespace {

using base::Error;
using base::Result;

constexpr std::uint32_t kRequestIdMask = 0x7FFFFFFF;
// A lookup needs some time even when the attempts are to time out at once.
constexpr auto kFallbackResolveLimit = std::chrono::seconds(5);

std::uint32_t randomRequestId() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return std::uniform_int_distribution<std::uint32_t>(0, kRequestIdMask - 1)(engine);
}

struct Attempt {
    enum class Kind { Answered, TimedOut, Failed, Stopped };
    Kind kind = Kind::TimedOut;
    SnmpResponse response;
    std::string failure;
};

// Waits for a response that answers one of `ids` (or carries id 0, which
// some agents send); datagrams for other requests are skipped without
// extending the attempt's time.
Attempt awaitResponse(platform::UdpSocket& socket, const std::vector<std::int64_t>& ids,
                      base::Clock::time_point deadline, base::StopToken stop) {
    while (true) {
        auto received = socket.receive(deadline, stop);
        if (!received) {
            return {Attempt::Kind::Failed, {}, received.error()};
        }
        switch (received->kind) {
        case platform::UdpSocket::Received::Kind::TimedOut:
            return {Attempt::Kind::TimedOut, {}, {}};
        case platform::UdpSocket::Received::Kind::Stopped:
            return {Attempt::Kind::Stopped, {}, {}};
        case platform::UdpSocket::Received::Kind::Datagram:
            break;
        }
        auto response = decodeResponse(received->data);
        if (!response) {
            return {Attempt::Kind::Failed, {}, "decode response: " + response.error()};
        }
        if (response->requestId == 0 || std::find(ids.begin(), ids.end(), response->requestId) != ids.end()) {
            return {Attempt::Kind::Answered, std::move(*response), {}};
        }
    }
}

} // namespace

SnmpClient::SnmpClient(SnmpClientOptions options, platform::UdpSocket socket)
    : options_(std::move(options)), socket_(std::move(socket)),
      requestId_(options_.startRequestId.value_or(randomRequestId()) & kRequestIdMask) {}

Result<SnmpClient> SnmpClient::connect(SnmpClientOptions options, base::StopToken stop) {
    const base::Clock::duration resolveLimit =
        options.timeout > std::chrono::nanoseconds::zero()
            ? std::chrono::duration_cast<base::Clock::duration>(options.timeout)
            : kFallbackResolveLimit;
    auto socket = platform::UdpSocket::connect(options.host, options.port, resolveLimit, stop);
    if (!socket) {
        return Error{"error establishing connection to host: " + socket.error()};
    }
    return SnmpClient(std::move(options), std::move(*socket));
}

Result<SnmpResponse> SnmpClient::get(const std::vector<std::string>& oids, base::StopToken stop) {
    if (oids.size() > options_.maxOids) {
        return Error{std::to_string(oids.size()) + " OIDs in one request, more than the limit of " +
                     std::to_string(options_.maxOids)};
    }
    std::vector<std::int64_t> ids;
    std::string lastFailure;
    for (int attempt = 0; attempt <= std::max(options_.retries, 0); ++attempt) {
        requestId_ = (requestId_ + 1) & kRequestIdMask;
        ids.push_back(requestId_);
        auto request = encodeGetRequest(options_.community, static_cast<std::int32_t>(requestId_), oids);
        if (!request) {
            return Error{request.error()};
        }
        const auto deadline = platform::deadlineAfter(options_.timeout);
        if (auto sent = socket_.send(*request); !sent) {
            lastFailure = sent.error();
            continue;
        }
        // A limit of zero or less expires before any answer can count.
        if (deadline <= base::Clock::now()) {
            lastFailure.clear();
            continue;
        }
        Attempt outcome = awaitResponse(socket_, ids, deadline, stop);
        switch (outcome.kind) {
        case Attempt::Kind::Answered:
            return std::move(outcome.response);
        case Attempt::Kind::Stopped:
            return Error{"request cancelled"};
        case Attempt::Kind::TimedOut:
            lastFailure.clear();
            break;
        case Attempt::Kind::Failed:
            lastFailure = std::move(outcome.failure);
            break;
        }
    }
    if (lastFailure.empty()) {
        return Error{"request timeout (after " + std::to_string(std::max(options_.retries, 0)) + " retries)"};
    }
    return Error{lastFailure};
}

} // namespace kestrune::check
