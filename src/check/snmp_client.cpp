#include "check/snmp_client.h"

#include <algorithm>
#include <random>

#include "check/snmp_reply.h"

namespace kestrune::check {
namespace {

using base::Error;
using base::Result;
using Received = engine::UdpChannel::Received;

// Keeps ids within the non-negative 32-bit signed range, so the cast for the encoder preserves the
// value.
constexpr std::uint32_t kRequestIdMask = 0x7FFFFFFF;
// A lookup needs some time even when the attempts are to time out at once.
constexpr auto kFallbackResolveLimit = std::chrono::seconds(5);

std::uint32_t randomRequestId() {
    thread_local std::mt19937 engine{std::random_device{}()};
    // The attempt adds one before it sends, so a random start gives the first request an id from 1
    // to 2^31 - 1, not the 0 that is accepted from any agent.
    return std::uniform_int_distribution<std::uint32_t>(0, kRequestIdMask - 1)(engine);
}

// One GET: its attempts in turn on one channel. Every step after the first
// runs on the channel's completions, so steps never overlap.
class SnmpGet : public std::enable_shared_from_this<SnmpGet> {
public:
    SnmpGet(SnmpClientOptions options, std::vector<std::string> oids, base::StopToken stop, SnmpDone done)
        : options_(std::move(options)), oids_(std::move(oids)), stop_(std::move(stop)), done_(std::move(done)),
          requestId_(options_.startRequestId.value_or(randomRequestId()) & kRequestIdMask) {}

    void start(engine::Engine& engine) {
        const base::Clock::duration resolveLimit =
            options_.timeout > std::chrono::nanoseconds::zero()
                ? std::chrono::duration_cast<base::Clock::duration>(options_.timeout)
                : kFallbackResolveLimit;
        engine.openUDP(options_.host, options_.port, resolveLimit, stop_,
                       [self = shared_from_this()](Result<std::shared_ptr<engine::UdpChannel>> opened) {
                           if (!opened) {
                               self->finish(
                                   opened.failure().within("snmp connect: error establishing connection to host"));
                               return;
                           }
                           self->channel_ = std::move(*opened);
                           self->begin();
                       });
    }

private:
    void begin() {
        if (oids_.size() > options_.maxOids) {
            fail(std::to_string(oids_.size()) + " OIDs in one request, more than the limit of " +
                 std::to_string(options_.maxOids));
            return;
        }
        attempt();
    }

    void attempt() {
        if (attempt_ > std::max(options_.retries, 0)) {
            if (lastFailure_.empty()) {
                fail("request timeout (after " + std::to_string(std::max(options_.retries, 0)) + " retries)",
                     base::ErrorKind::Timeout);
            } else {
                fail(lastFailure_);
            }
            return;
        }
        ++attempt_;
        requestId_ = (requestId_ + 1) & kRequestIdMask;
        ids_.push_back(requestId_);
        auto request = encodeGetRequest(options_.community, static_cast<std::int32_t>(requestId_), oids_);
        if (!request) {
            fail(request.error());
            return;
        }
        const auto deadline = base::deadlineAfter(options_.timeout);
        if (auto sent = channel_->send(*request); !sent) {
            lastFailure_ = sent.error();
            attempt();
            return;
        }
        // A limit of zero or less expires before any answer can count.
        if (deadline <= base::Clock::now()) {
            lastFailure_.clear();
            attempt();
            return;
        }
        await(deadline);
    }

    // Waits for a response that answers one of the attempts (or carries id
    // 0, which some agents send); datagrams for other requests are skipped
    // without extending the attempt's time.
    void await(base::Clock::time_point deadline) {
        channel_->receive(deadline, stop_, [self = shared_from_this(), deadline](Result<Received> received) {
            self->onReceived(std::move(received), deadline);
        });
    }

    void onReceived(Result<Received> received, base::Clock::time_point deadline) {
        if (!received) {
            lastFailure_ = received.error();
            attempt();
            return;
        }
        switch (received->kind) {
        case Received::Kind::TimedOut:
            lastFailure_.clear();
            attempt();
            return;
        case Received::Kind::Stopped:
            fail("request cancelled", base::ErrorKind::Cancelled);
            return;
        case Received::Kind::Datagram:
            break;
        }
        auto reply = matchReply(received->data, ids_);
        switch (reply.kind) {
        case SnmpReply::Kind::Undecodable:
            lastFailure_ = std::move(reply.failure);
            attempt();
            return;
        case SnmpReply::Kind::Answer:
            finish(std::move(reply.response));
            return;
        case SnmpReply::Kind::OtherRequest:
            await(deadline);
            return;
        }
    }

    void fail(const std::string& why, base::ErrorKind kind = base::ErrorKind::Other) {
        finish(Error{"snmp get: " + why, kind});
    }

    void finish(Result<SnmpResponse> outcome) {
        channel_.reset(); // the socket closes before the caller hears
        // The callback is moved out and the member cleared before the call, so a second arrival
        // here finds nothing to call. The explicit null is needed because a moved-from
        // std::function has an unspecified state.
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) {
            done(std::move(outcome));
        }
    }

    const SnmpClientOptions options_;
    const std::vector<std::string> oids_;
    const base::StopToken stop_;
    SnmpDone done_;
    std::shared_ptr<engine::UdpChannel> channel_;
    std::uint32_t requestId_;
    std::vector<std::int64_t> ids_;
    // Why the latest attempt failed; empty stands for a timeout, which gets its own message once
    // the retries are used up.
    std::string lastFailure_;
    int attempt_ = 0;
};

} // namespace

void startSnmpGet(engine::Engine& engine, SnmpClientOptions options, std::vector<std::string> oids,
                  base::StopToken stop, SnmpDone done) {
    auto get = std::make_shared<SnmpGet>(std::move(options), std::move(oids), std::move(stop), std::move(done));
    get->start(engine);
}

} // namespace kestrune::check
