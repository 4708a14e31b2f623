#pragma once

// The session's current connection, as its tasks and Stop share it. Writes
// go to the connection only while it is still the current one, one at a
// time; the goodbye of a stop reaches it even while a write is stalled.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "web/websocket.h"

namespace kestrune::session {

// The close code of an orderly stop ("going away").
inline constexpr std::uint16_t kGoingAway = 1001;

class ConnectionSlot {
public:
    using Conn = std::shared_ptr<web::WebSocketConnection>;

    // Every write is bounded by `writeDeadline`; a goodbye waits up to
    // `goodbyeDeadline` for the backend's answer.
    ConnectionSlot(std::chrono::milliseconds writeDeadline, std::chrono::milliseconds goodbyeDeadline)
        : writeDeadline_(writeDeadline), goodbyeDeadline_(goodbyeDeadline) {}

    // `conn` becomes the current connection.
    void hold(const Conn& conn);
    // Writes when `conn` is still the current connection, after any write
    // in progress.
    base::Status write(const Conn& conn, const std::string& text);
    base::Status writeBatch(const Conn& conn, std::vector<std::string> texts);
    // Sends the current connection a close frame (going away) without
    // waiting for a write in progress: the goodbye's deadline ends that write.
    void sayGoodbye();
    // Ends the current connection, after a close frame when `goodbye`; none
    // is current afterwards.
    void release(bool goodbye);

private:
    const std::chrono::milliseconds writeDeadline_;
    const std::chrono::milliseconds goodbyeDeadline_;

    std::mutex writeMu_;
    Conn current_; // guarded by writeMu_
    // The current connection again, under a lock no write holds, so a stop
    // can end a connection whose write is stalled without waiting for it.
    std::mutex abortMu_;
    Conn abortable_; // guarded by abortMu_
};

} // namespace kestrune::session
