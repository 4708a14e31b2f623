#pragma once

// The wait for one datagram that the UDP channel and the raw echo socket
// share.

#include "engine/internal/context.h"
#include "engine/internal/receive_accounting.h"
#include "net/datagram.h"

namespace kestrune::engine {

// One receive at a time on a datagram socket, until a deadline or a stop: the
// steps the UDP channel and the raw echo socket share. Its owner holds it
// beside the socket, calls it on the socket's strand, and answers its own
// onStop() with stop(). `Received` is the owner's record with its Kind.
template <class Socket, class Received>
class DatagramWait {
public:
    using Kind = typename Received::Kind;
    using Done = std::function<void(base::Result<Received>)>;
    static constexpr std::size_t kLargestDatagram = net::udpos::kLargestDatagram;

    DatagramWait(const Strand& strand, Socket& socket) : socket_(socket), timer_(strand) {}
    ~DatagramWait() { release(); }
    DatagramWait(const DatagramWait&) = delete;
    DatagramWait& operator=(const DatagramWait&) = delete;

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
        if (!counted_) {
            counted_ = true;
            receiveAccounting().waiting.fetch_add(1, std::memory_order_relaxed);
        }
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

    // Room for the largest datagram, left uninitialised, for a receive that
    // must be handed its buffer before anything came (a completion port, a
    // raw socket): a silent peer then costs the pages the allocator
    // touches, not the whole 64 KiB, but the address space all the same.
    std::uint8_t* buffer() {
        if (!buffer_) {
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kLargestDatagram);
            receiveAccounting().bytes.fetch_add(kLargestDatagram, std::memory_order_relaxed);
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
        release();
        complete(done_, std::move(outcome));
    }

private:
    // The wait's share of the engine's receive accounting, given back.
    void release() {
        if (buffer_) {
            buffer_.reset();
            receiveAccounting().bytes.fetch_sub(kLargestDatagram, std::memory_order_relaxed);
        }
        if (counted_) {
            counted_ = false;
            receiveAccounting().waiting.fetch_sub(1, std::memory_order_relaxed);
        }
    }

    Socket& socket_;
    asio::steady_timer timer_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    Done done_;
    std::optional<StopHook> stopHook_;
    bool stopped_ = false;
    bool timedOut_ = false;
    bool counted_ = false;
};

} // namespace kestrune::engine
