#include "platform/connect_watch_linux.h"

#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/intrusive_list.h"
#include "platform/net_os.h"

namespace kestrune::platform::netos {
namespace {

// An ended attempt still added is shut down again this often: a shutdown
// that came before its connect began does not end the connect.
constexpr auto kRecheck = std::chrono::milliseconds(50);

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
    // Limits are alike, so a later attempt's deadline is rarely the earliest:
    // the watch is woken when it is idle or would look too late.
    if (attempt.deadline < nextLook_) {
        nextLook_ = attempt.deadline;
        wake_.notify_one();
    }
}

void ConnectWatch::cancel(Attempt& attempt) {
    std::lock_guard lock(mutex_);
    if (attempt.ended == nullptr) {
        attempt.ended = kCanceled;
        ::shutdown(attempt.fd, SHUT_RDWR);
    }
    const auto recheck = Clock::now() + kRecheck;
    if (recheck < nextLook_) {
        nextLook_ = recheck;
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
        const auto now = Clock::now();
        nextLook_ = Clock::time_point::max();
        for (Attempt* attempt = head_; attempt != nullptr; attempt = attempt->next) {
            if (attempt->ended == nullptr && now < attempt->deadline) {
                nextLook_ = std::min(nextLook_, attempt->deadline);
                continue;
            }
            if (attempt->ended == nullptr) {
                attempt->ended = kTimeout;
            }
            // A connect blocked on this socket returns once it is shut down.
            ::shutdown(attempt->fd, SHUT_RDWR);
            nextLook_ = std::min(nextLook_, now + kRecheck);
        }
    }
}

} // namespace kestrune::platform::netos
