#pragma once

// A connection's way to its owner's executor from tasks of its own. It
// keeps the executor's context working while the connection still owes its
// owner a handler (a pool joined meanwhile runs them), and is cut when that
// context shuts down (the engine stopping): nothing is posted to a context
// that is gone, and no copy of its executor (a strand's, whose end reaches
// into its service) outlives it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "web/websocket.h"

namespace kestrune::web {

class ExecutorLifeline {
public:
    ExecutorLifeline(ConnectionExecutor tracked, ConnectionExecutor untracked)
        : tracked_(std::move(tracked)), untracked_(std::move(untracked)) {}

    // Posts `handler` unless the lifeline has been cut.
    void post(std::function<void()> handler);
    // The context may finish without waiting for what is posted from here
    // on: the owner is owed nothing more.
    void untrack();
    // Nothing is posted after it. Idempotent.
    void cut();

private:
    std::mutex mu_;
    std::optional<ConnectionExecutor> tracked_;
    std::optional<ConnectionExecutor> untracked_;
};

// A lifeline to `executor`, cut at the latest when its context shuts down.
std::shared_ptr<ExecutorLifeline> lifelineTo(const ConnectionExecutor& executor);

} // namespace kestrune::web
