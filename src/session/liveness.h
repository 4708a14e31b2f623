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

    // A write of `results` begins: in doubt from now on, also when the
    // connection ends before the write does. A sign of life during the
    // write does not show that the backend read them. From the writer.
    void writing(std::size_t results) { inFlight_.store(results, std::memory_order_relaxed); }
    // The write begun last has ended, one way or the other.
    void written() {
        unconfirmed_.fetch_add(inFlight_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    }

    // Results written (or being written) since the backend last showed it
    // was alive.
    std::size_t unconfirmed() const {
        return unconfirmed_.load(std::memory_order_relaxed) + inFlight_.load(std::memory_order_relaxed);
    }
    // Whether the backend has sent anything at all on this connection.
    bool heard() const { return heard_.load(std::memory_order_relaxed); }

    // Whether an encoded message is a "results" message: the encoder writes
    // the type first.
    static bool isResults(std::string_view text);

    // The line for a connection that ended without a close frame.
    std::string lossLine() const;

private:
    std::atomic<std::size_t> unconfirmed_{0};
    std::atomic<std::size_t> inFlight_{0};
    std::atomic<bool> heard_{false};
};

// Whether a read error says the backend closed with a close frame of its
// own, after which nothing written before it is in doubt.
bool endedByCloseFrame(std::string_view readError);

} // namespace kestrune::session
