// Why the decoder drops a frame: one line naming what was wrong and where,
// never a value from the frame.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.h"

namespace kestrune::protocol {
namespace {

using namespace std::string_literals;

// Runs one table of bad frames through decodeMessage, from text that is not JSON, through wrong
// types at the top level and inside assignments, to nesting that is too deep.
TEST(DecodeReason, EachDroppedFrameSaysWhy) {
    struct Case {
        std::string frame;
        std::string reason;
    };
    // Syntax error positions count from one: the ack object fills bytes 1 to 14, a space is byte
    // 15, and the second object is refused at byte 16. The s suffix keeps the NUL inside its
    // frame, where a plain literal would end at it. The key TYPE is reported as "type", so the
    // reason uses the known spelling and not the frame's. 9223372036854775808 is one more than the
    // largest signed 64-bit integer.
    const std::vector<Case> cases{
        {"not json at all", "not JSON (syntax error near byte 2)"},
        {"", "not JSON (syntax error near byte 1)"},
        {R"({"type":"ack"} {})", "not JSON (syntax error near byte 16)"},
        {"\xEF\xBB\xBF{}", "not JSON (a byte order mark)"},
        {"{\"type\":\"a\0\"}"s, "not JSON (a NUL byte at byte 10)"},
        {R"("config")", "the message is a string, not an object"},
        {R"([{"type":"config"}])", "the message is an array, not an object"},
        {R"(7)", "the message is a number, not an object"},
        {R"({"type":7})", R"("type" is a number)"},
        {R"({"TYPE":{"secret":"s3cret"}})", R"("type" is an object)"},
        {R"({"requestId":true})", R"("requestId" is true or false)"},
        {R"({"assignments":"s3cret"})", R"("assignments" is a string)"},
        {R"({"assignments":[1]})", R"(an element of "assignments" is a number)"},
        {R"({"assignments":[{"intervalSec":30.5}]})",
         R"(an assignment's "intervalSec" is a number that is not an integer)"},
        {R"({"assignments":[{"intervalSec":9223372036854775808}]})",
         R"(an assignment's "intervalSec" is a number beyond 64-bit integers)"},
        {R"({"assignments":[{"targetId":["s3cret"]}]})", R"(an assignment's "targetId" is an array)"},
        {R"({"assignments":[{"config":"s3cret"}]})", R"(an assignment's "config" is a string)"},
        {R"({"assignments":[{"config":{"k":)" + std::string(300, '[') + std::string(300, ']') + "}}]}",
         "a config nested deeper than 256 levels"},
        {R"({"unknown":)" + std::string(10001, '[') + std::string(10001, ']') + "}", "nested deeper than 10000 levels"},
    };
    for (const auto& c : cases) {
        const Decoded decoded = decodeMessage(c.frame);
        // The frame is cut to 80 bytes because the deepest one is over 20000 bytes long.
        ASSERT_FALSE(decoded.has_value()) << c.frame.substr(0, 80);
        EXPECT_EQ(decoded.reason(), c.reason) << c.frame.substr(0, 80);
        // Several frames carry s3cret where a value has the wrong type, so a reason that quoted
        // the value would be caught here.
        EXPECT_EQ(decoded.reason().find("s3cret"), std::string::npos) << decoded.reason();
        EXPECT_EQ(decoded.reason().find('\n'), std::string::npos) << decoded.reason();
    }
}

TEST(DecodeReason, AMessageHasNoReasonAndReadsAsAnOptional) {
    Decoded decoded = decodeMessage(R"({"type":"config","assignments":[{"assignmentId":"a1"}]})");
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded.reason().empty());
    EXPECT_EQ(decoded->Type, "config");
    // Moving the decoded frame into a plain optional must keep the message, and a failed decode
    // must convert to an empty one.
    const std::optional<ServerToAgentMessage> kept = std::move(decoded);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->Assignments->front().AssignmentID, "a1");
    const std::optional<ServerToAgentMessage> none = decodeMessage("{");
    EXPECT_FALSE(none.has_value());
}

} // namespace
} // namespace kestrune::protocol
