#include "session/connection_slot.h"

#include <utility>

namespace kestrune::session {

void ConnectionSlot::hold(const Conn& conn) {
    {
        std::lock_guard lock(writeMu_);
        current_ = conn;
    }
    std::lock_guard lock(abortMu_);
    abortable_ = conn;
}

base::Status ConnectionSlot::write(const Conn& conn, const std::string& text) {
    std::lock_guard lock(writeMu_);
    if (current_ != conn) {
        return base::Error{"connection replaced"};
    }
    return conn->writeText(text, writeDeadline_);
}

base::Status ConnectionSlot::writeBatch(const Conn& conn, std::vector<std::string> texts) {
    std::lock_guard lock(writeMu_);
    if (current_ != conn) {
        return base::Error{"connection replaced"};
    }
    return conn->writeTexts(std::move(texts), writeDeadline_);
}

void ConnectionSlot::sayGoodbye() {
    // Under abortMu_, so that the connection is never released (and waited
    // for) on the stopping thread.
    std::lock_guard lock(abortMu_);
    if (abortable_) {
        abortable_->closeGracefully(kGoingAway, goodbyeDeadline_);
    }
}

void ConnectionSlot::release(bool goodbye) {
    Conn conn;
    {
        std::lock_guard lock(abortMu_);
        conn = std::move(abortable_);
    }
    if (conn) {
        if (goodbye) {
            conn->closeGracefully(kGoingAway, goodbyeDeadline_);
        }
        conn->close(); // wakes a write that holds writeMu_, or leaves that to the goodbye's deadline
    }
    std::lock_guard lock(writeMu_);
    if (current_) {
        current_->close();
        current_.reset();
    }
}

} // namespace kestrune::session
