/*
 * Starts 3000 dials to a host that does not answer and reads the process's own entries under /proc
 * to show what the waiting costs. Counts are taken before the dials, while they wait and after a
 * stop has ended them, and the checks compare these counts with each other.
 */
#include "engine/engine.h"

#include <sys/resource.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/latch.h"
#include "testing/peer.h"

namespace kestrune::engine {
namespace {

using namespace std::chrono_literals;

// Listing /proc/self/fd opens a descriptor that is itself listed, so each count there is one
// higher; comparing two counts cancels that out.
std::size_t entriesIn(const char* directory) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(directory), std::filesystem::directory_iterator()));
}

// What the engine is for: checks waiting on silent targets cost a socket
// each, never a thread.
TEST(EngineLinux, ThreeThousandWaitingDialsHoldSocketsNotThreads) {
    auto silent = testing::Peer::startPython("drop_netns.py");
    ASSERT_NE(silent, nullptr);
    const std::string address = std::string(silent->info()["host"]) + ":22";

    constexpr std::size_t kDials = 3000;
    rlimit fileLimit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &fileLimit), 0);
    // Raises the soft limit to 3256, the dials plus 256 to spare, or to the hard limit if that is
    // lower.
    if (fileLimit.rlim_cur < kDials + 256) {
        fileLimit.rlim_cur = std::min<rlim_t>(fileLimit.rlim_max, kDials + 256);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &fileLimit), 0);
    }
    ASSERT_GE(fileLimit.rlim_cur, kDials + 256) << "the test needs a socket per dial";

    Engine engine({2, 2});
    // Counted after the engine exists, so its own threads are in the baseline.
    const std::size_t threadsBefore = entriesIn("/proc/self/task");
    const std::size_t filesBefore = entriesIn("/proc/self/fd");
    base::StopSource stop;
    testing::Latch ended(kDials);
    std::mutex mutex;
    std::size_t canceled = 0;
    for (std::size_t i = 0; i < kDials; ++i) {
        engine.dialTCP(address, std::chrono::hours(1), stop.get_token(), [&](base::Status status) {
            std::lock_guard lock(mutex);
            // Adds 1 only for the exact cancel text. Other endings still count down, so the wait
            // ends and the total falls short.
            canceled += !status.ok() && status.error() == "dial tcp " + address + ": operation was canceled";
            ended.count_down();
        });
    }
    // Every dial has its socket once the file count stops growing.
    std::size_t files = 0;
    // Polls at most 500 times, 10 ms apart, so about 5 s in all.
    for (int i = 0; i < 500 && files < filesBefore + kDials; ++i) {
        std::this_thread::sleep_for(10ms);
        files = entriesIn("/proc/self/fd");
    }
    EXPECT_GE(files, filesBefore + kDials) << "every dial waits on a socket of its own";
    EXPECT_EQ(entriesIn("/proc/self/task"), threadsBefore) << "and on no thread";

    stop.request_stop();
    ended.wait();
    EXPECT_EQ(canceled, kDials);
    // The reactor opens a few descriptors of its own on first use.
    EXPECT_LE(entriesIn("/proc/self/fd"), filesBefore + 4) << "the sockets close as the dials end";
}

} // namespace
} // namespace kestrune::engine
