// One agent per host: the lock as a second agent meets it.

#include <string>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "service/instance_lock.h"

namespace kestrune::service {
namespace {

TEST(InstanceLock, ASecondAgentIsRefusedUntilTheFirstEnds) {
    const std::string name = "KestruneLockTest-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_FALSE(runningAgent(name).has_value());
    {
        auto first = InstanceLock::acquire(name);
        ASSERT_TRUE(first) << first.error();
        const auto second = InstanceLock::acquire(name);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().rfind("another agent is running on this host", 0), 0u) << second.error();
#ifndef _WIN32
        // Named by its process (this one); Windows names a console run only
        // as such, and the service by the manager's process id.
        EXPECT_NE(second.error().find("(process " + std::to_string(::getpid()) + ")"), std::string::npos)
            << second.error();
        EXPECT_EQ(runningAgent(name), static_cast<unsigned long>(::getpid()));
#else
        EXPECT_TRUE(runningAgent(name).has_value());
#endif
    }
    EXPECT_FALSE(runningAgent(name).has_value());
    auto again = InstanceLock::acquire(name);
    EXPECT_TRUE(again) << "a lock ends with its holder";
}

} // namespace
} // namespace kestrune::service
