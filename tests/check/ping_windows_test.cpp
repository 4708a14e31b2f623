// The system resolver under Wine. The suites run inside a namespace whose
// resolver points at loopback, so the query never leaves the machine.

#include <gtest/gtest.h>

#include "check/ping.h"

namespace kestrune::check {
namespace {

using namespace std::chrono_literals;

TEST(PingHostResolution, UnresolvableNameIsAPingError) {
    auto ping = PingHost("kestrune-unresolvable.invalid", 1s, 0);
    ASSERT_FALSE(ping.ok());
    EXPECT_EQ(ping.error().rfind("ping: lookup kestrune-unresolvable.invalid: ", 0), 0u) << ping.error();
}

} // namespace
} // namespace kestrune::check
