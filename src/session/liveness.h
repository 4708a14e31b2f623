#pragma once

// What one connection may have swallowed. The protocol has no
// acknowledgement, so a result written on a connection that then dies
// without a close frame may or may not have reached the backend: the only
// evidence is that the backend showed it was alive afterwards (any frame,
// a pong included). This keeps the count of results written since the last
// such sign, so that the end of a connection can say how many are in doubt.
// Nothing is sent again: the backend could not tell a repeat from a new run.

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::session {

class ConnectionLiveness {
public:
    // The backend showed it was alive: everything written before now was
    // read by a live peer. From the connection's thread.
    void alive() {
        unconfirmed_.store(0, std::memory_order_relaxed);
        heard_.store(true, std::memory_order_relaxed);
    }

    // `results` went to the connection (or failed on their way, which
    // leaves them in doubt just the same). From the writer.
    void wroteResults(std::size_t results) { unconfirmed_.fetch_add(results, std::memory_order_relaxed); }

    // Results written since the backend last showed it was alive.
    std::size_t unconfirmed() const { return unconfirmed_.load(std::memory_order_relaxed); }
    // Whether the backend has sent anything at all on this connection.
    bool heard() const { return heard_.load(std::memory_order_relaxed); }

    // Whether an encoded message is a "results" message: the encoder writes
    // the type first.
    static bool isResults(std::string_view text);

    // The line for a connection that ended without a close frame.
    std::string lossLine() const;

private:
    std::atomic<std::size_t> unconfirmed_{0};
    std::atomic<bool> heard_{false};
};

// Whether a read error says the backend closed with a close frame of its
// own, after which nothing written before it is in doubt.
bool endedByCloseFrame(std::string_view readError);

} // namespace kestrune::session
