// The status channel as root and as an ordinary user meet it.

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/status_channel.h"

namespace kestrune::service {
namespace {

std::string channelName() {
    return "StatusChannelTest-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(StatusChannel, AnswersRootAndRefusesEveryoneElse) {
    ASSERT_EQ(::geteuid(), 0u) << "the suites run as root";
    const std::string name = channelName();
    EXPECT_EQ(readAgentStatus(name).answer, StatusAnswer::notServing);

    auto channel = StatusChannel::open(name, [] { return std::string(20000, 'x') + "{}"; });
    ASSERT_TRUE(channel) << channel.error();
    const StatusReading root = readAgentStatus(name);
    EXPECT_EQ(root.answer, StatusAnswer::answered) << root.failure;
    EXPECT_EQ(root.report.size(), 20002u) << "a report larger than one read arrives whole";

    const auto second = StatusChannel::open(name, [] { return std::string(); });
    EXPECT_FALSE(second) << "a second agent cannot take the name";

    // An ordinary user connects and reads nothing. The child only makes
    // system calls: after fork in a threaded process nothing else is safe.
    const std::string path = "kestrune-agent/" + name + "/status";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(10);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::_exit(11);
        }
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::_exit(n == 0 ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 12: the report was sent";

    EXPECT_EQ(readAgentStatus(name).answer, StatusAnswer::answered) << "the channel still serves";
    channel = base::Error{"closed"};
    EXPECT_EQ(readAgentStatus(name).answer, StatusAnswer::notServing);
}

} // namespace
} // namespace kestrune::service
