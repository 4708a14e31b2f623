#pragma once

// Waits for a condition another thread brings about, polling it, and gives
// up (false) after `limit`: a limit that only ends a hung test, never one a
// test's outcome depends on.

#include <chrono>
#include <thread>

namespace kestrune::testing {

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kestrune::testing
