/*
 * Keeps the last inventory for reuse and counts the reports still owed, each under its own mutex,
 * so that a slow collection blocks neither.
 */
#include "session/inventory.h"

#include <utility>

namespace kestrune::session {

Inventory::Inventory(CollectReport collect, std::chrono::milliseconds reuseFor, std::shared_ptr<Outbox> outbox)
    : collect_(std::move(collect)), reuseFor_(reuseFor), outbox_(std::move(outbox)) {}

protocol::SystemReport Inventory::current() {
    {
        std::lock_guard lock(cacheMu_);
        if (last_ && base::Clock::now() - lastAt_ < reuseFor_) {
            return *last_;
        }
    }
    // Collected without the lock, as this may take seconds; callers arriving meanwhile can still
    // read a cached copy.
    protocol::SystemReport fresh = collect_ ? collect_() : protocol::SystemReport{};
    std::lock_guard lock(cacheMu_);
    last_ = fresh;
    lastAt_ = base::Clock::now();
    return fresh;
}

bool Inventory::owe() {
    std::lock_guard lock(reportsMu_);
    // Requests arriving together take the count from 0 to 1 to 2; a third finds 2 and adds
    // nothing.
    if (owed_ >= 2) {
        return false;
    }
    ++owed_;
    if (reporting_) {
        return false; // the running report thread takes this one up next
    }
    reporting_ = true;
    return true;
}

void Inventory::abandonOwed() {
    std::lock_guard lock(reportsMu_);
    owed_ = 0;
    reporting_ = false;
}

void Inventory::reportOwed() {
    // Whatever ends this thread, the next request starts a new one.
    struct Done {
        Inventory& inventory;
        ~Done() { inventory.abandonOwed(); }
    } done{*this};
    for (;;) {
        outbox_->Send(protocol::SystemInfoReportMessage(current()));
        std::lock_guard lock(reportsMu_);
        // Counted down only after sending, so a report in flight still counts as owed.
        if (--owed_ == 0) {
            return;
        }
    }
}

} // namespace kestrune::session
