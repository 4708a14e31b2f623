#pragma once

// Ends blocking connection attempts from outside. A blocking connect is one
// system call where a non-blocking one takes two (one to start it, one to
// read how it went), and where system calls are dear that is a good part of
// what a TCP check costs. What a blocking connect lacks is a time limit and a
// way to stop it: the watch gives it both by shutting its socket down once
// its deadline passes (the watch's own thread) or its stop is requested (the
// stopping thread, through cancel), which makes the blocked connect return
// at once. The watch's thread wakes for deadlines only: for the first attempt
// after it was idle, and at the earliest deadline, so that the many short
// attempts of a schedule do not wake it at all.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrune::platform::netos {

class ConnectWatch {
public:
    using Clock = std::chrono::steady_clock;

    // One connect in progress. It lives on the dialing thread's stack for as
    // long as it is added.
    struct Attempt {
        Attempt(int fd_, Clock::time_point deadline_) : fd(fd_), deadline(deadline_) {}
        const int fd;
        const Clock::time_point deadline;
        // Why the watch shut the socket down (kTimeout or kCanceled); null
        // while it has not. Read by the dialing thread once removed.
        const char* ended = nullptr;
        Attempt* prev = nullptr;
        Attempt* next = nullptr;
    };

    // The watch of this process, started on first use; null when its thread
    // cannot start, and the caller then waits for its connects itself. It is
    // never destroyed, so that a connect made while the process exits still
    // finds it whole.
    static ConnectWatch* get();

    void add(Attempt& attempt);
    // Ends an added attempt now ("operation was canceled"); for its stop.
    void cancel(Attempt& attempt);
    // Once this returns, the watch no longer touches the attempt's socket, so
    // that the socket may be closed (and its number reused).
    void remove(Attempt& attempt);

private:
    ConnectWatch() = default;
    [[noreturn]] void watch();

    std::mutex mutex_;
    std::condition_variable wake_;
    Attempt* head_ = nullptr;
    // When the watch looks next; Clock::time_point::max() while it is idle,
    // waiting for an attempt.
    Clock::time_point nextLook_ = Clock::time_point::max();
};

} // namespace kestrune::platform::netos
