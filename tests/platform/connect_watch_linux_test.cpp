#include "platform/connect_watch_linux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net_os.h"
#include "testing/peer.h"

namespace kestrune::platform::netos {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectWatch::Clock;

// A host whose port 22 never answers, and a blocking socket to dial it with.
class ConnectWatchOnASilentPort : public ::testing::Test {
protected:
    void SetUp() override {
        silent_ = testing::Peer::startPython("drop_netns.py");
        ASSERT_NE(silent_, nullptr);
        const std::string host = silent_->info()["host"];
        address_.sin_family = AF_INET;
        address_.sin_port = htons(22);
        ASSERT_EQ(inet_pton(AF_INET, host.c_str(), &address_.sin_addr), 1);
        watch_ = ConnectWatch::get();
        ASSERT_NE(watch_, nullptr);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int connect() { return ::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_); }

    std::unique_ptr<testing::Peer> silent_;
    sockaddr_in address_{};
    ConnectWatch* watch_ = nullptr;
    int fd_ = -1;
};

// Attempts that come and go before the watch can look at them (the quick
// connects of a schedule) must leave it ready to end the next one that
// blocks. Added and removed back to back, they are gone before the woken
// watch gets to run.
TEST_F(ConnectWatchOnASilentPort, AttemptsThatCameAndWentLeaveTheNextOneWatched) {
    for (int i = 0; i < 5; ++i) {
        ConnectWatch::Attempt gone(-1, Clock::now() + 20ms);
        watch_->add(gone);
        watch_->remove(gone);
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(100ms);

    ConnectWatch::Attempt attempt(fd_, Clock::now() + 300ms);
    watch_->add(attempt);
    const int rc = connect();
    watch_->remove(attempt);
    EXPECT_NE(rc, 0);
    ASSERT_NE(attempt.ended, nullptr);
    EXPECT_STREQ(attempt.ended, kTimeout);
}

// A stop that lands before the connect begins shuts down a socket that is
// not connecting yet, which a connect then ignores: the watch shuts it down
// again until it is removed, so the connect still ends long before its
// deadline.
TEST_F(ConnectWatchOnASilentPort, ACancelBeforeTheConnectBeganStillEndsIt) {
    ConnectWatch::Attempt attempt(fd_, Clock::now() + 60s);
    watch_->add(attempt);
    watch_->cancel(attempt);
    const int rc = connect();
    watch_->remove(attempt);
    EXPECT_NE(rc, 0);
    ASSERT_NE(attempt.ended, nullptr);
    EXPECT_STREQ(attempt.ended, kCanceled);
}

} // namespace
} // namespace kestrune::platform::netos
