/*
 * Lets code post handlers to an executor until that executor's context shuts down. lifelineTo
 * makes a tracked and an untracked copy of the executor and enters the lifeline in a registry that
 * lives in the context as an Asio service. The context's shutdown reaches the registry, which cuts
 * the lifelines still alive; it holds them weakly, so it prolongs none.
 */
#include "web/executor_lifeline_windows.h"

#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace kestrune::web {
namespace {

namespace asio = boost::asio;

// Every lifeline to one execution context, cut when the context shuts down:
// its services are shut down before its queues and threads go.
class LifelineRegistry final : public asio::execution_context::service {
public:
    static asio::execution_context::id id; // NOLINT: the service's key, as Asio asks

    explicit LifelineRegistry(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<ExecutorLifeline>& lifeline) {
        std::lock_guard lock(mu_);
        // Dropping expired entries on each add keeps the list from growing with every connection
        // the context ever had.
        std::erase_if(lifelines_, [](const auto& weak) { return weak.expired(); });
        // A lifeline added after shutdown() has swept the list would be missed, so it is cut at
        // once and its holder gets one that posts nothing.
        if (shutDown_) {
            lifeline->cut();
            return;
        }
        lifelines_.push_back(lifeline);
    }

private:
    void shutdown() override {
        std::vector<std::weak_ptr<ExecutorLifeline>> lifelines;
        {
            std::lock_guard lock(mu_);
            shutDown_ = true;
            lifelines.swap(lifelines_);
        }
        for (const auto& weak : lifelines) {
            if (auto lifeline = weak.lock()) {
                lifeline->cut();
            }
        }
    }

    std::mutex mu_;
    std::vector<std::weak_ptr<ExecutorLifeline>> lifelines_;
    bool shutDown_ = false;
};

asio::execution_context::id LifelineRegistry::id;

} // namespace

void ExecutorLifeline::post(std::function<void()> handler) {
    // Held across asio::post, so cut() cannot empty the executor midway. asio::post never runs the
    // handler inline, so a handler may itself use this lifeline without deadlock.
    std::lock_guard lock(mu_);
    if (tracked_) {
        asio::post(*tracked_, std::move(handler));
    } else if (untracked_) {
        asio::post(*untracked_, std::move(handler));
    }
}

void ExecutorLifeline::untrack() {
    std::optional<ConnectionExecutor> tracked;
    std::lock_guard lock(mu_);
    tracked.swap(tracked_); // its work ends with this scope, the lock still held
}

void ExecutorLifeline::cut() {
    std::optional<ConnectionExecutor> tracked;
    std::optional<ConnectionExecutor> untracked;
    std::lock_guard lock(mu_);
    tracked.swap(tracked_);
    untracked.swap(untracked_);
}

std::shared_ptr<ExecutorLifeline> lifelineTo(const ConnectionExecutor& executor) {
    auto lifeline =
        std::make_shared<ExecutorLifeline>(asio::prefer(executor, asio::execution::outstanding_work.tracked),
                                           asio::prefer(executor, asio::execution::outstanding_work.untracked));
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    asio::use_service<LifelineRegistry>(context).add(lifeline);
    return lifeline;
}

} // namespace kestrune::web
