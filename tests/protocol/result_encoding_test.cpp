// A results message encoded from an assignment's prefix is byte for byte
// the message the encoder writes for the same one result.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.h"
#include "protocol/result_encoding.h"

namespace kestrune::protocol {
namespace {

// Builds a payload with a fixed timestamp, so the two encodings under comparison cannot differ by
// the time they were made.
CheckResultPayload result(std::string target, std::string assignment, std::string status, std::int64_t latency = 0,
                          std::string error = {}, Json detail = {}) {
    CheckResultPayload r;
    r.TargetID = std::move(target);
    r.AssignmentID = std::move(assignment);
    r.Ts = "2026-01-02T03:04:05Z";
    r.Status = std::move(status);
    r.LatencyMs = latency;
    r.Error = std::move(error);
    r.Detail = std::move(detail);
    return r;
}

TEST(ResultEncoding, FromThePrefixGivesTheEncodersBytes) {
    // The identifiers go into the prefix and the other fields are written per run, so awkward text
    // appears in both: quotes, U+2028, markup characters, control characters and invalid UTF-8
    // such as 0xC3 followed by 0x28. A default detail and an empty object are separate cases, and
    // latency covers zero, a negative value and the 64-bit maximum.
    const std::vector<CheckResultPayload> cases = {
        result("t", "a", kStatusOK),
        result("t", "a", kStatusOK, 0, {}, Json::object()),
        result("t", "a", kStatusOK, 0, {}, Json{{"code", 200}, {"ms", 12.5}}),
        result("t", "a", kStatusDegraded, 12, "slow", Json{{"code", 200}, {"ms", 12.5}}),
        result("t", "a", kStatusDown, 0, "status 500 <html>"),
        result("t", "a", kStatusDown, 0, "dial tcp 10.0.0.5:22: connect: connection refused"),
        result("", "", ""),
        CheckResultPayload{},
        result("tg-\xE2\x80\xA8\"x\"", "as-\xC3\x28&<>", kStatusOK, -3),
        result("t", "a", kStatusOK, std::numeric_limits<std::int64_t>::max()),
        result("t", "a", kStatusOK, 7, {}, Json{{"snmp", {{"1.3.6.1.2.1.1.3.0", "12345"}, {"b", nullptr}}}}),
        result("t", "a", kStatusOK, 0, {}, Json::array({1, "x"})),
        result("t", "a", kStatusOK, 0, {}, Json("text")),
        result("t", "a", "ok\x80", 1, "e\x01\n"),
    };
    for (const auto& r : cases) {
        // The general encoder supplies the expected bytes, so a change to its field order,
        // escaping or omission of fields must be matched by the prefix path.
        const auto expected = encodeMessage(ResultsMessage({r}));
        ASSERT_TRUE(expected.ok()) << expected.error();
        const auto fromPrefix = encodeResultsMessage(EncodedResultPrefix(r.TargetID, r.AssignmentID), r);
        ASSERT_TRUE(fromPrefix.ok()) << fromPrefix.error();
        EXPECT_EQ(*fromPrefix, *expected);
    }
}

TEST(ResultEncoding, OnePrefixServesEveryRunAndIgnoresTheRunsIdentifiers) {
    const EncodedResultPrefix prefix("tg-1", "as-1");
    for (const auto& status : {kStatusOK, kStatusDown, kStatusDegraded}) {
        auto run = result("tg-1", "as-1", status, 5);
        // The expected message is encoded before the identifiers change, since encodeMessage reads
        // them from the payload. The prefix path must still write tg-1 and as-1 after the run
        // holds an empty target and "other".
        const auto expected = encodeMessage(ResultsMessage({run}));
        run.TargetID.clear();
        run.AssignmentID = "other";
        const auto fromPrefix = encodeResultsMessage(prefix, run);
        ASSERT_TRUE(fromPrefix.ok());
        EXPECT_EQ(*fromPrefix, *expected);
    }
}

TEST(ResultEncoding, ADetailThatCannotBeWrittenFailsAsTheEncoderDoes) {
    // JSON has no way to write NaN, so both paths must refuse this detail, and with the same error
    // text.
    const auto r = result("t", "a", kStatusOK, 0, {}, Json{{"ms", std::nan("")}});
    const auto expected = encodeMessage(ResultsMessage({r}));
    const auto fromPrefix = encodeResultsMessage(EncodedResultPrefix("t", "a"), r);
    ASSERT_FALSE(expected.ok());
    ASSERT_FALSE(fromPrefix.ok());
    EXPECT_EQ(fromPrefix.error(), expected.error());
}

} // namespace
} // namespace kestrune::protocol
