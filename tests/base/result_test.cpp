#include "base/result.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

TEST(Error, PlainTextIsOfKindOtherAndAKindTravelsWithItsError) {
    const Error plain{"disk full"};
    EXPECT_EQ(plain.kind, ErrorKind::Other);

    const Result<int> timedOut = Error{"i/o timeout", ErrorKind::Timeout};
    ASSERT_FALSE(timedOut.ok());
    EXPECT_EQ(timedOut.error(), "i/o timeout");
    EXPECT_EQ(timedOut.errorKind(), ErrorKind::Timeout);

    const Status refused = Error{"connection refused", ErrorKind::Refused};
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "connection refused");
    EXPECT_EQ(refused.errorKind(), ErrorKind::Refused);

    // Moved on, the error keeps its kind.
    const Status passedOn = Result<int>(Error{"stopped", ErrorKind::Cancelled}).failure();
    EXPECT_EQ(passedOn.errorKind(), ErrorKind::Cancelled);
    EXPECT_TRUE(Status::success().ok());
}

TEST(Error, WithinPrefixesTheTextAndKeepsTheKind) {
    const Error cause{"no route to host", ErrorKind::Unreachable};
    const Error copied = cause.within("dial tcp 10.0.0.5:22");
    EXPECT_EQ(copied.message, "dial tcp 10.0.0.5:22: no route to host");
    EXPECT_EQ(copied.kind, ErrorKind::Unreachable);
    EXPECT_EQ(cause.message, "no route to host") << "the copying form leaves its source alone";

    const Error moved = Error{"bad length", ErrorKind::Malformed}.within("snmp").within("check");
    EXPECT_EQ(moved.message, "check: snmp: bad length");
    EXPECT_EQ(moved.kind, ErrorKind::Malformed);
}

TEST(Error, EveryKindHasItsOwnName) {
    const ErrorKind kinds[] = {ErrorKind::Other,       ErrorKind::Timeout,   ErrorKind::Cancelled, ErrorKind::Refused,
                               ErrorKind::Unreachable, ErrorKind::Malformed, ErrorKind::System};
    std::set<std::string_view> names;
    for (const auto kind : kinds) {
        names.insert(errorKindName(kind));
    }
    EXPECT_EQ(names.size(), std::size(kinds));
    EXPECT_EQ(errorKindName(ErrorKind::Timeout), "timeout");
}

} // namespace
} // namespace kestrune::base
