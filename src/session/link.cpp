#include "session/link.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/sync.h"
#include "protocol/codec.h"
#include "protocol/timestamp.h"

namespace kestrune::session {

namespace asio = boost::asio;

Link::Link(web::ConnectionExecutor strand, std::shared_ptr<web::WebSocketConnection> connection,
           std::shared_ptr<Outbox> outbox, SessionTimings timings, std::shared_ptr<ConnectionLiveness> liveness,
           LinkHandlers handlers)
    : strand_(std::move(strand)), conn_(std::move(connection)), outbox_(std::move(outbox)), timings_(timings),
      liveness_(std::move(liveness)), handlers_(std::move(handlers)),
      // One write carries what arrives within `writeGather` of the first
      // message, up to four queues' worth, and whatever else is queued by
      // then: a burst of results leaves in few writes and few wake-ups.
      writeUpTo_(4 * std::max<std::size_t>(1, outbox_->idleCapacity())), gatherTimer_(strand_),
      heartbeatTimer_(strand_) {}

template <class F>
void Link::contained(const char* what, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        fault(std::string(what) + e.what());
    } catch (...) {
        fault(std::string(what) + "unknown exception");
    }
}

void Link::start(std::string hello) {
    asio::post(strand_, [self = shared_from_this(), hello = std::move(hello)]() mutable {
        auto* link = self.get();
        link->conn_->start(
            [self](std::string message) {
                self->contained("ws: read error: ", [&] {
                    if (!self->over_) {
                        self->handlers_.onMessage(std::move(message));
                    }
                });
            },
            [self](base::Error why) { self->ended(why.message); });
        std::vector<std::string> first;
        first.push_back(std::move(hello));
        link->conn_->write(std::move(first), link->timings_.writeDeadline,
                           [self](base::Status written) { self->helloWritten(written); });
    });
}

void Link::sayGoodbye() {
    // The connection takes this from any thread; the close frame follows
    // whatever write is under way, and its deadline ends a stalled one.
    conn_->closeGracefully(kGoingAway, timings_.goodbyeDeadline);
}

void Link::helloWritten(const base::Status& written) {
    if (over_) {
        return;
    }
    if (!written) {
        {
            std::lock_guard lock(mu_);
            helloFailure_ = written.error();
        }
        writer_ = Writer::stopped;
        conn_->close();
        return;
    }
    helloWritten_ = true;
    if (handlers_.onHelloWritten) {
        handlers_.onHelloWritten();
    }
    nextHeartbeat_ = std::chrono::steady_clock::now() + timings_.heartbeatInterval;
    heartbeatTimer_.expires_at(nextHeartbeat_);
    heartbeatTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) {
            self->heartbeatDue();
        }
    });
    draining_.emplace(*outbox_);
    outbox_->setWakeUp([weak = weak_from_this(), strand = strand_] {
        asio::post(strand, [weak] {
            if (auto self = weak.lock()) {
                self->wake();
            }
        });
    });
    // What waited for this connection has waited long enough: it leaves at
    // once, after the hello.
    writer_ = Writer::idle;
    if (outbox_->size() > 0) {
        takeAndWrite();
    } else {
        outbox_->armWakeUp();
        if (outbox_->size() > 0) {
            wake();
        }
    }
}

void Link::wake() {
    if (over_) {
        return;
    }
    if (writer_ == Writer::gathering && outbox_->size() >= writeUpTo_) {
        gatherTimer_.cancel(); // a whole batch is there: no need to wait for more
        takeAndWrite();
        return;
    }
    if (writer_ != Writer::idle) {
        return;
    }
    if (outbox_->size() >= writeUpTo_ || heartbeat_) {
        takeAndWrite();
        return;
    }
    writer_ = Writer::gathering;
    outbox_->armWakeUp(writeUpTo_);
    gatherTimer_.expires_after(timings_.writeGather);
    gatherTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && self->writer_ == Writer::gathering) {
            self->takeAndWrite();
        }
    });
}

void Link::takeAndWrite() {
    contained("ws: write task failed: ", [&] {
        std::vector<std::string> batch;
        if (heartbeat_) {
            batch.push_back(std::move(*heartbeat_));
            heartbeat_.reset();
        }
        auto queued = outbox_->takeQueued();
        std::size_t results = 0;
        for (auto& text : queued) {
            results += ConnectionLiveness::isResults(text) ? 1 : 0;
            batch.push_back(std::move(text));
        }
        if (batch.empty()) {
            writer_ = Writer::idle;
            afterWrite();
            return;
        }
        writer_ = Writer::writing;
        liveness_->writing(results);
        conn_->write(std::move(batch), timings_.writeDeadline,
                     [self = shared_from_this()](base::Status written) { self->batchWritten(written); });
    });
}

void Link::batchWritten(const base::Status& written) {
    liveness_->written();
    if (over_) {
        return;
    }
    if (!written) {
        // The connection is gone (its end says why): what is still queued
        // waits for the next one rather than being taken and discarded here.
        writer_ = Writer::stopped;
        conn_->close();
        return;
    }
    writer_ = Writer::idle;
    afterWrite();
}

// The writer is idle again: more is written at once when it is due, after a
// gather when some is queued, or when the outbox wakes it.
void Link::afterWrite() {
    if (heartbeat_ || outbox_->size() >= writeUpTo_) {
        takeAndWrite();
        return;
    }
    if (outbox_->size() > 0) {
        wake();
        return;
    }
    outbox_->armWakeUp();
    if (outbox_->size() > 0) {
        wake(); // queued before the wake-up was armed
    }
}

void Link::heartbeatDue() {
    if (over_) {
        return;
    }
    contained("ws: heartbeat failed: ", [&] {
        // Ticks keep their pace whatever the writes cost; one missed while
        // the strand was busy is not made up for.
        const auto now = std::chrono::steady_clock::now();
        nextHeartbeat_ += timings_.heartbeatInterval;
        if (nextHeartbeat_ <= now) {
            nextHeartbeat_ = now + timings_.heartbeatInterval;
        }
        heartbeatTimer_.expires_at(nextHeartbeat_);
        heartbeatTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) {
                self->heartbeatDue();
            }
        });
        if (auto encoded = protocol::encodeMessage(protocol::HeartbeatMessage(protocol::timestampNow()))) {
            heartbeat_ = std::move(*encoded);
        }
        if (writer_ == Writer::idle) {
            takeAndWrite();
        }
        // The pong shows the backend itself alive, not only its host: the
        // heartbeat alone is acknowledged by the host's kernel even while
        // the backend is frozen.
        conn_->ping();
    });
}

void Link::fault(const std::string& line) {
    if (!told_ && !over_) {
        told_ = true;
        if (handlers_.onFault) {
            handlers_.onFault(line);
        }
    }
    conn_->close();
}

void Link::ended(const std::string& why) {
    over_ = true;
    writer_ = Writer::stopped;
    gatherTimer_.cancel();
    heartbeatTimer_.cancel();
    if (draining_) {
        outbox_->setWakeUp(nullptr);
        draining_.reset();
    }
    if (handlers_.onEnd) {
        handlers_.onEnd(LinkEnd{why, helloWritten_, told_}, *liveness_);
    }
    // Nothing of the session's is called after this: the session loop may
    // be gone once it hears of the end.
    handlers_ = {};
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        if (!helloWritten_ && !helloFailure_) {
            helloFailure_ = why;
        }
    }
    changed_.notify_all();
}

bool Link::waitForEnd(const base::StopToken& stop) {
    base::StopCallback wake(stop, [this] {
        std::lock_guard lock(mu_);
        changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_ || stop.stop_requested(); });
    return ended_;
}

std::optional<std::string> Link::helloFailure() const {
    std::lock_guard lock(mu_);
    return helloFailure_;
}

} // namespace kestrune::session
