#pragma once

// One connection of the session once it stands, driven on a strand of the
// check engine: the hello first, then the heartbeat (a timer, with a ping
// each time), the writer (woken by the outbox when a message is queued
// while it is idle, then gathering briefly on a timer) and every message
// read, handed on as it arrives. It holds no thread: everything here but
// the outcome the session loop waits on is touched on the strand only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "base/result.h"
#include "base/stop.h"
#include "session/liveness.h"
#include "session/outbox.h"
#include "web/websocket.h"

namespace kestrune::session {

// The close code of an orderly stop ("going away").
inline constexpr std::uint16_t kGoingAway = 1001;

// How long the session waits for what.
struct SessionTimings {
    // The writer waits this long after the first queued message for more
    // (up to four queues' worth), so that one wake-up and one write send a
    // whole burst.
    std::chrono::milliseconds writeGather{10};
    std::chrono::milliseconds heartbeatInterval{30000};
    std::chrono::milliseconds handshakeTimeout{45000};
    // Bounds every application write; one that runs over closes the connection.
    std::chrono::milliseconds writeDeadline{30000};
    // A dead link or a frozen backend is noticed within 90 s: written data
    // left unacknowledged this long ends the connection (the heartbeat
    // always leaves some), and so does this long without any frame from a
    // backend that is pinged with every heartbeat.
    std::chrono::milliseconds unacknowledgedTimeout{60000};
    std::chrono::milliseconds silenceTimeout{75000};
    // On a stop the backend is sent a close frame (going away), and the
    // connection ends once it has answered or after this long: within a
    // second of the stop, and long enough for an answer over a slow link.
    std::chrono::milliseconds goodbyeDeadline{500};
};

// How a link ended, for the session to log.
struct LinkEnd {
    std::string why;   // what ended the connection
    bool helloWritten; // false: the attempt failed on its hello (helloFailure says why)
    bool told;         // a fault of the session's own was logged already
};

struct LinkHandlers {
    // Each message read; on the strand. What it throws is a fault of the
    // session: logged through onFault, and the connection ends.
    std::function<void(std::string message)> onMessage;
    std::function<void(const std::string& line)> onFault;
    // The hello has been written.
    std::function<void()> onHelloWritten;
    // Once, on the strand, before the session loop hears of the end.
    std::function<void(const LinkEnd& end, const ConnectionLiveness& liveness)> onEnd;
};

class Link : public std::enable_shared_from_this<Link> {
public:
    // `strand` is the executor `connection` was dialed on.
    Link(web::ConnectionExecutor strand, std::shared_ptr<web::WebSocketConnection> connection,
         std::shared_ptr<Outbox> outbox, SessionTimings timings, std::shared_ptr<ConnectionLiveness> liveness,
         LinkHandlers handlers);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Starts reading and writes `hello` before anything else; once.
    void start(std::string hello);
    // An orderly close (going away); from any thread.
    void sayGoodbye();

    // The session loop's side: waits until the connection has ended, or
    // `stop` first (false then).
    bool waitForEnd(const base::StopToken& stop = {});
    // Why the hello was not written, once the link has ended.
    std::optional<std::string> helloFailure() const;

private:
    enum class Writer { hello, idle, gathering, writing, stopped };

    // Each runs on the strand.
    void helloWritten(const base::Status& written);
    void wake();
    void takeAndWrite();
    void batchWritten(const base::Status& written);
    void afterWrite();
    void heartbeatDue();
    void ended(const std::string& why);
    // A fault of the session's own: logged once, and the connection ends.
    void fault(const std::string& line);
    template <class F>
    void contained(const char* what, F&& body);

    const web::ConnectionExecutor strand_;
    const std::shared_ptr<web::WebSocketConnection> conn_;
    const std::shared_ptr<Outbox> outbox_;
    const SessionTimings timings_;
    const std::shared_ptr<ConnectionLiveness> liveness_;
    LinkHandlers handlers_;
    const std::size_t writeUpTo_;

    // Strand only.
    Writer writer_ = Writer::hello;
    boost::asio::steady_timer gatherTimer_;
    boost::asio::steady_timer heartbeatTimer_;
    std::chrono::steady_clock::time_point nextHeartbeat_{};
    std::optional<std::string> heartbeat_; // due, not yet written
    std::optional<Outbox::Draining> draining_;
    bool helloWritten_ = false;
    bool told_ = false;
    bool over_ = false;

    // The outcome, shared with the session loop.
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool ended_ = false;                      // guarded by mu_
    std::optional<std::string> helloFailure_; // guarded by mu_
};

} // namespace kestrune::session
