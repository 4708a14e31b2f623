#pragma once

// A connection's way to its owner's executor from tasks of its own. It
// keeps the executor's context working while the connection may still post
// (a pool joined meanwhile runs the connection's last handlers), and is cut
// when that context shuts down (the engine stopping), so that nothing is
// posted to a context that is gone.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "web/websocket.h"

namespace kestrune::web {

class ExecutorLifeline {
public:
    explicit ExecutorLifeline(ConnectionExecutor tracked) : tracked_(std::move(tracked)) {}

    // Posts `handler` unless the lifeline has been cut.
    void post(std::function<void()> handler);
    // Nothing is posted after it. Idempotent.
    void cut();

private:
    std::mutex mu_;
    std::optional<ConnectionExecutor> tracked_;
};

// A lifeline to `executor`, cut at the latest when its context shuts down.
std::shared_ptr<ExecutorLifeline> lifelineTo(const ConnectionExecutor& executor);

} // namespace kestrune::web
