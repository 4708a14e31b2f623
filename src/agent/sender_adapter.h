#pragma once

#include "scan/sender.h"
#include "ws/client.h"

namespace kestrune::agent {

// Lets the scanner, which knows only wsSender, queue messages on the session.
class wsSenderAdapter final : public scan::wsSender {
public:
    explicit wsSenderAdapter(ws::Client& client) : client_(client) {}
    void Send(protocol::AgentToServerMessage message) override { client_.Send(std::move(message)); }

private:
    ws::Client& client_;
};

} // namespace kestrune::agent
