#include "platform/connect_watch_linux.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/intrusive_list.h"
#include "platform/net_os.h"

namespace kestrune::platform::netos {
namespace {

// A stop is noticed within this time while an attempt is watched.
constexpr auto kStopPoll = std::chrono::milliseconds(50);

} // namespace

ConnectWatch* ConnectWatch::get() {
    static ConnectWatch* const watch = [] {
        auto* created = new ConnectWatch;
        try {
            std::thread(&ConnectWatch::watch, created).detach();
        } catch (const std::system_error&) {
            delete created;
            return static_cast<ConnectWatch*>(nullptr);
        }
        return created;
    }();
    return watch;
}

void ConnectWatch::add(Attempt& attempt) {
    std::lock_guard lock(mutex_);
    listPushFront(head_, attempt);
    // An idle watch is set looking by the first attempt. It then looks every
    // kStopPoll until a look finds no attempt, so that the many short
    // attempts of a burst wake it once, not once each.
    const bool idle = nextLook_ == Clock::time_point::max();
    const auto lookBy = idle ? std::min(attempt.deadline, Clock::now() + kStopPoll) : attempt.deadline;
    if (lookBy < nextLook_) {
        nextLook_ = lookBy;
        wake_.notify_one();
    }
}

void ConnectWatch::remove(Attempt& attempt) {
    std::lock_guard lock(mutex_);
    listErase(head_, attempt);
}

void ConnectWatch::watch() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (nextLook_ == Clock::time_point::max()) {
            wake_.wait(lock);
            continue;
        }
        // Woken before the time: an attempt moved the look earlier.
        if (wake_.wait_until(lock, nextLook_) == std::cv_status::no_timeout) {
            continue;
        }
        if (head_ == nullptr) {
            nextLook_ = Clock::time_point::max();
            continue;
        }
        const auto now = Clock::now();
        nextLook_ = now + kStopPoll;
        for (Attempt* attempt = head_; attempt != nullptr; attempt = attempt->next) {
            if (attempt->ended != nullptr) {
                continue;
            }
            if (attempt->stop->stop_requested()) {
                attempt->ended = kCanceled;
            } else if (now >= attempt->deadline) {
                attempt->ended = kTimeout;
            } else {
                nextLook_ = std::min(nextLook_, attempt->deadline);
                continue;
            }
            // A connect blocked on this socket returns once it is shut down.
            ::shutdown(attempt->fd, SHUT_RDWR);
        }
    }
}

} // namespace kestrune::platform::netos
