#include "base/stop.h"

namespace kestrune::base::detail {

bool StopState::add(StopRegistration& registration) {
    std::lock_guard lock(mutex_);
    if (stopped_.load(std::memory_order_relaxed)) {
        return false;
    }
    registration.next = head_;
    if (head_ != nullptr) {
        head_->prev = &registration;
    }
    head_ = &registration;
    registration.linked = true;
    return true;
}

void StopState::unlinkLocked(StopRegistration& registration) {
    if (registration.prev != nullptr) {
        registration.prev->next = registration.next;
    } else {
        head_ = registration.next;
    }
    if (registration.next != nullptr) {
        registration.next->prev = registration.prev;
    }
    registration.prev = registration.next = nullptr;
    registration.linked = false;
}

void StopState::remove(StopRegistration& registration) {
    std::unique_lock lock(mutex_);
    if (registration.linked) {
        unlinkLocked(registration);
        return;
    }
    // Taken by a stop. A callback that destroys its own registration runs on
    // the stopping thread and must not wait for itself.
    if (running_ == &registration && stoppingThread_ != std::this_thread::get_id()) {
        callbackDone_.wait(lock, [&] { return running_ != &registration; });
    }
}

bool StopState::requestStop() {
    std::unique_lock lock(mutex_);
    if (stopped_.load(std::memory_order_relaxed)) {
        return false;
    }
    stopped_.store(true, std::memory_order_release);
    stoppingThread_ = std::this_thread::get_id();
    while (head_ != nullptr) {
        StopRegistration& registration = *head_;
        unlinkLocked(registration);
        running_ = &registration;
        lock.unlock();
        // The registration may be gone once invoke returns (a callback may
        // destroy its own owner): it is not touched again.
        registration.invoke(registration);
        lock.lock();
        running_ = nullptr;
        callbackDone_.notify_all();
    }
    return true;
}

} // namespace kestrune::base::detail
