#include "platform/connect_watch_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net_os.h"
#include "testing/peer.h"

namespace kestrune::platform::netos {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectWatch::Clock;

// Attempts that come and go before the watch can look at them (the quick
// connects of a schedule) must leave it ready to end the next one that
// blocks. Added and removed back to back, they are gone before the woken
// watch gets to run.
TEST(ConnectWatch, AttemptsThatCameAndWentLeaveTheNextOneWatched) {
    auto silent = testing::Peer::startPython("drop_netns.py");
    ASSERT_NE(silent, nullptr);
    const std::string host = silent->info()["host"];
    ConnectWatch* watch = ConnectWatch::get();
    ASSERT_NE(watch, nullptr);
    const StopToken none;

    for (int i = 0; i < 5; ++i) {
        ConnectWatch::Attempt gone(-1, Clock::now() + 20ms, none);
        watch->add(gone);
        watch->remove(gone);
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(22);
    ASSERT_EQ(inet_pton(AF_INET, host.c_str(), &address.sin_addr), 1);
    ConnectWatch::Attempt attempt(fd, Clock::now() + 300ms, none);
    watch->add(attempt);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    watch->remove(attempt);
    ::close(fd);
    EXPECT_NE(rc, 0);
    ASSERT_NE(attempt.ended, nullptr);
    EXPECT_STREQ(attempt.ended, kTimeout);
}

} // namespace
} // namespace kestrune::platform::netos
