#pragma once

// A single-use countdown, like std::latch. Tests built for Windows use this
// one: libstdc++'s std::latch waits through its futex-less atomic wait there,
// which can miss the final count_down and sleep for good.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrune::testing {

class Latch {
public:
    explicit Latch(std::ptrdiff_t count) : count_(count) {}

    void count_down() {
        std::lock_guard lock(mutex_);
        if (count_ > 0 && --count_ == 0) {
            zero_.notify_all();
        }
    }

    void wait() {
        std::unique_lock lock(mutex_);
        zero_.wait(lock, [&] { return count_ == 0; });
    }

    void arrive_and_wait() {
        count_down();
        wait();
    }

private:
    std::mutex mutex_;
    std::condition_variable zero_;
    std::ptrdiff_t count_;
};

} // namespace kestrune::testing
