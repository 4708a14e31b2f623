/*
 * Checks reverseLookup on the one address it can name here and on three failures, whose error
 * texts are compared whole.
 */
#include "platform/resolver.h"

#include <gtest/gtest.h>

namespace kestrune::platform {
namespace {

using namespace std::chrono_literals;

// The suites run in a namespace whose hosts file names loopback "localhost".
TEST(ReverseLookup, NamesLoopbackFromTheHostsFile) {
    const auto name = reverseLookup("127.0.0.1", 2000ms);
    ASSERT_TRUE(name.ok()) << name.error();
    EXPECT_EQ(*name, "localhost");
}

TEST(ReverseLookup, Failures) {
    // The stop is requested before the lookup starts. The address in that case is valid, so its
    // error comes from the token, while the other two carry a token that never stops.
    platform::StopSource stopped;
    stopped.request_stop();
    struct Case {
        const char* ip;
        platform::StopToken stop;
        const char* error;
    };
    for (const auto& c : {Case{"printer.lan", {}, "lookup printer.lan: not an IP address"},
                          Case{"999.1.1.1", {}, "lookup 999.1.1.1: not an IP address"},
                          Case{"127.0.0.1", stopped.get_token(), "lookup 127.0.0.1: canceled"}}) {
        const auto name = reverseLookup(c.ip, 2000ms, c.stop);
        ASSERT_FALSE(name.ok()) << c.ip;
        EXPECT_EQ(name.error(), c.error);
    }
}

} // namespace
} // namespace kestrune::platform
