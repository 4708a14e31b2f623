#include "os/thread_name.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kestrune::os {
namespace {

// What the kernel shows for a thread that named itself `name`: a longer
// name is cut to the 15 characters the kernel keeps, never refused.
TEST(ThreadName, ShowsInProcAndIsCutToWhatTheKernelKeeps) {
    const struct {
        const char* name;
        const char* shown;
    } cases[] = {
        {"engine", "engine"},
        {"http-tls-4", "http-tls-4"},
        {"exactly-fifteen", "exactly-fifteen"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
    };
    for (const auto& c : cases) {
        std::string shown;
        std::thread([&] {
            nameThisThread(c.name);
            std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
            std::getline(comm, shown);
        }).join();
        EXPECT_EQ(shown, c.shown) << c.name;
    }
}

} // namespace
} // namespace kestrune::os
