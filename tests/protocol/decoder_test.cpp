// The wire decoder.

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/codec.h"

namespace kestrune::protocol {
namespace {

using namespace std::string_literals;

// ------------------------------------------------------- dropped whole

struct DropCase {
    // Becomes part of the test's name through the generator at the end of the list, so it has to
    // be unique there and hold letters, digits or underscores.
    const char* name;
    // Held as a std::string because NulAfterValue ends in a zero byte, which a plain C string
    // would cut off, leaving a valid empty object.
    std::string frame;
};

// Names the case in test listings (the default would print raw bytes).
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class DroppedFrame : public ::testing::TestWithParam<DropCase> {};

// A rejected frame comes back as an empty optional, with no partial message. In
// WrongTypeAfterGoodOnes the sound first element does not survive the 7 after it.
TEST_P(DroppedFrame, DecodesToNothing) { EXPECT_FALSE(decodeMessage(GetParam().frame).has_value()); }

// Puts the given members after a valid assignmentId in a one-element list. The text must not be
// empty, as the comma before it would then make the JSON invalid. Passing another assignmentId
// yields a duplicate key, so AssignmentIdNumber checks a wrong type in the later of two
// occurrences.
std::string assignment(const std::string& members) {
    return R"({"type":"config","assignments":[{"assignmentId":"a",)" + members + "}]}";
}

// A config whose nesting is depth levels, the config object counting as one.
std::string nestedConfig(std::size_t depth) {
    // The arrays supply depth - 1 levels below the config object: depth 3 gives {"k":[[]]}. Depth
    // must be at least 2, since 1 leaves k without a value and 0 wraps the unsigned subtraction.
    // The message, the list and the assignment around the config are not counted.
    return R"({"type":"config","assignments":[{"config":{"k":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}}]}";
}

// A frame nested depth levels, the message object counting as one, through
// an unknown member.
std::string nestedUnknown(std::size_t depth) {
    // The message object is level 1 and the brackets add depth - 1 more, so 10001 means 10000
    // nested arrays. As above, depth must be at least 2 for the text to be valid JSON.
    return R"({"type":"ack","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Rejection can depend on how a number is spelled as well as on its value: 30.0 and 1e1 are whole
// numbers, yet not accepted as intervalSec. Overflow is judged on the complete number: 1 followed
// by 400 zeros and e-10 is 1e390, still beyond the double range of about 1.8e308.
// WrongCaseKeyWrongType shows that a key matched without regard to case gets the same type check
// as the exact spelling.
INSTANTIATE_TEST_SUITE_P(
    Decoder, DroppedFrame,
    ::testing::Values(
        // not exactly one JSON value
        DropCase{"EmptyFrame", ""}, DropCase{"OnlyWhiteSpace", " \n\t "},
        DropCase{"TwoObjects", R"({"type":"config"}{"type":"ack"})"},
        DropCase{"TwoObjectsSpaced", R"({"type":"config"} {"type":"ack"})"},
        DropCase{"ObjectThenNumber", R"({"type":"config"} 5)"}, DropCase{"TwoNulls", "null null"},
        DropCase{"Truncated", R"({"type":"config")"}, DropCase{"TrailingComma", R"({"type":"config",})"},
        DropCase{"SingleQuotes", R"({'type':'config'})"}, DropCase{"Comment", R"(/**/{"type":"ack"})"},
        DropCase{"ByteOrderMark", "\xEF\xBB\xBF{\"type\":\"ack\"}"}, DropCase{"NaN", R"({"x":NaN})"},
        DropCase{"RawControlInString", "{\"type\":\"a\nb\"}"}, DropCase{"BadEscape", R"({"type":"\x"})"},
        DropCase{"ShortUnicodeEscape", R"({"type":"\u12"})"},
        DropCase{"InvalidUtf8OutsideStrings", "{\"type\":\"ack\"}\xFF"},
        DropCase{"NulAfterValue", "{}\0"s},
        DropCase{"LeadingZero", R"({"x":01})"},
        // top-level value neither object nor null
        DropCase{"TopNumber", "5"}, DropCase{"TopString", R"("config")"}, DropCase{"TopArray", R"([{"type":"config"}])"},
        DropCase{"TopTrue", "true"},
        // members of the wrong type
        DropCase{"TypeNumber", R"({"type":5})"}, DropCase{"TypeObject", R"({"type":{}})"},
        DropCase{"TypeArray", R"({"type":["config"]})"}, DropCase{"TypeBool", R"({"type":true})"},
        DropCase{"RequestIdNumber", R"({"type":"system_info_request","requestId":7})"},
        DropCase{"AssignmentsObject", R"({"type":"config","assignments":{}})"},
        DropCase{"AssignmentsString", R"({"type":"config","assignments":"[]"})"},
        DropCase{"AssignmentNumber", R"({"type":"config","assignments":[5]})"},
        DropCase{"AssignmentString", R"({"type":"config","assignments":["a"]})"},
        DropCase{"AssignmentArray", R"({"type":"config","assignments":[[]]})"},
        DropCase{"WrongTypeAfterGoodOnes", R"({"type":"config","assignments":[{"assignmentId":"a"},7]})"},
        DropCase{"AssignmentIdNumber", assignment(R"("assignmentId":1)")},
        DropCase{"TargetIdBool", assignment(R"("targetId":false)")},
        DropCase{"TargetTypeArray", assignment(R"("targetType":["http"])")},
        DropCase{"ConfigArray", assignment(R"("config":[])")},
        DropCase{"ConfigString", assignment(R"("config":"{}")")},
        DropCase{"ConfigNumber", assignment(R"("config":5)")},
        DropCase{"WrongCaseKeyWrongType", assignment(R"("TARGETID":1)")},
        // intervalSec that is not a 64-bit integer
        DropCase{"IntervalFraction", assignment(R"("intervalSec":30.5)")},
        DropCase{"IntervalString", assignment(R"("intervalSec":"30")")},
        DropCase{"IntervalPointZero", assignment(R"("intervalSec":30.0)")},
        DropCase{"IntervalExponent", assignment(R"("intervalSec":1e1)")},
        DropCase{"IntervalExponentCapital", assignment(R"("intervalSec":3E1)")},
        DropCase{"IntervalTwoToThe63", assignment(R"("intervalSec":9223372036854775808)")},
        DropCase{"IntervalTwoToThe64", assignment(R"("intervalSec":18446744073709551616)")},
        DropCase{"IntervalBelowMin", assignment(R"("intervalSec":-9223372036854775809)")},
        DropCase{"IntervalBool", assignment(R"("intervalSec":true)")},
        DropCase{"IntervalObject", assignment(R"("intervalSec":{})")},
        DropCase{"IntervalCaseInsensitiveFraction", assignment(R"("INTERVALSEC":1.5)")},
        // a config number too large for a 64-bit float
        DropCase{"ConfigNumberOverflow", assignment(R"("config":{"port":1e400})")},
        DropCase{"ConfigNegativeOverflow", assignment(R"("config":{"a":[-2e308]})")},
        DropCase{"ConfigLongMantissaOverflow",
                 assignment(R"("config":{"a":1)" + std::string(400, '0') + "e-10}")},
        DropCase{"ConfigLongIntegerOverflow", assignment(R"("config":{"a":)" + std::string(400, '9') + "}")},
        DropCase{"IntervalOverflow", assignment(R"("intervalSec":1e999)")},
        DropCase{"TypeOverflow", R"({"type":1e999})"},
        // nesting deeper than Go's decoder takes, and configs deeper than 256
        DropCase{"TooDeep", nestedUnknown(10001)}, DropCase{"ConfigTooDeep", nestedConfig(257)},
        DropCase{"ConfigTooDeepInObjects",
                 assignment(R"("config":)" + [] {
                     // Builds the same excess depth from objects instead of arrays, so the limit
                     // has to count both. The 257 opened objects are the config itself and 256
                     // below it; the innermost value 1 is a number and adds no level.
                     std::string text;
                     for (int i = 0; i < 257; ++i) {
                         text += R"({"a":)";
                     }
                     return text + "1" + std::string(257, '}');
                 }())}),
    [](const ::testing::TestParamInfo<DropCase>& param) { return std::string(param.param.name); });

// ------------------------------------------------------------ accepted

ServerToAgentMessage decoded(std::string_view frame) {
    // A dropped frame is recorded as a failure but does not end the test: the caller goes on with
    // a default message. Callers therefore still assert that Assignments is set before they
    // dereference it.
    std::optional<ServerToAgentMessage> message = decodeMessage(frame);
    EXPECT_TRUE(message.has_value()) << frame;
    return message.value_or(ServerToAgentMessage{});
}

// Returns a reference into the message, so the message has to outlive its use. A temporary lasts
// just to the end of the full expression, which is enough inside one EXPECT_EQ but not for a
// reference kept in a variable.
const AgentAssignmentConfig& only(const ServerToAgentMessage& message) {
    // Gives the failure path an object to refer to that outlives the call. The ASSERT macros can't
    // be used here because they return without a value, hence ADD_FAILURE and an explicit return.
    static const AgentAssignmentConfig none;
    if (!message.Assignments || message.Assignments->size() != 1) {
        ADD_FAILURE() << "expected exactly one assignment";
        return none;
    }
    return message.Assignments->front();
}

TEST(Decoder, FullConfigMessage) {
    const ServerToAgentMessage message = decoded(
        R"({"type":"config","requestId":"r1","assignments":[)"
        R"({"assignmentId":"a1","targetId":"t1","intervalSec":30,"targetType":"http","config":{"url":"http://x/"}},)"
        R"({"assignmentId":"a2","targetId":"t2","intervalSec":-5,"targetType":"tcp","config":{"port":8080}}]})");
    EXPECT_EQ(message.Type, "config");
    EXPECT_EQ(message.RequestID, "r1");
    ASSERT_TRUE(message.Assignments);
    ASSERT_EQ(message.Assignments->size(), 2u);
    const AgentAssignmentConfig& first = (*message.Assignments)[0];
    EXPECT_EQ(first.AssignmentID, "a1");
    EXPECT_EQ(first.TargetID, "t1");
    EXPECT_EQ(first.IntervalSec, 30);
    EXPECT_EQ(first.TargetType, "http");
    EXPECT_EQ(first.Config, Json({{"url", "http://x/"}}));
    const AgentAssignmentConfig& second = (*message.Assignments)[1];
    EXPECT_EQ(second.IntervalSec, -5) << "negative intervals are integers; the scheduler applies the lower bound";
    // Indexing a const Json with a missing key is undefined behaviour, so the key's presence is
    // asserted before it is read.
    ASSERT_TRUE(second.Config.contains("port"));
    // Config numbers are stored as doubles even when sent without a fraction. The kind needs its
    // own check because nlohmann compares an integer 8080 and a float 8080.0 as equal.
    EXPECT_TRUE(second.Config["port"].is_number_float());
    EXPECT_EQ(second.Config["port"].get<double>(), 8080.0);
}

// A top-level null is a valid frame that yields a message with empty fields, unlike other
// non-object values such as 5 or true, which are dropped.
TEST(Decoder, TopLevelNullGivesMessageWithoutType) {
    for (const char* frame : {"null", " null\r\n"}) {
        const ServerToAgentMessage message = decoded(frame);
        EXPECT_EQ(message.Type, "");
        EXPECT_FALSE(message.Assignments.has_value());
        EXPECT_EQ(message.RequestID, "");
    }
}

TEST(Decoder, WhiteSpaceAroundAndBetweenTokens) {
    const ServerToAgentMessage message = decoded(" \t\r\n{ \"type\" :\n\"ack\" , \"requestId\":\"x\" }\n ");
    EXPECT_EQ(message.Type, "ack");
    EXPECT_EQ(message.RequestID, "x");
}

// Assignments has to tell two states apart: no list given (absent or null) and a list given with
// no elements. Code that folds them together would lose the difference between a config message
// that says nothing about assignments and one that lists none.
TEST(Decoder, AbsentNullAndEmptyAssignments) {
    EXPECT_FALSE(decoded(R"({"type":"config"})").Assignments.has_value());
    EXPECT_FALSE(decoded(R"({"type":"config","assignments":null})").Assignments.has_value());
    const ServerToAgentMessage empty = decoded(R"({"type":"config","assignments":[]})");
    ASSERT_TRUE(empty.Assignments.has_value());
    EXPECT_TRUE(empty.Assignments->empty());
}

struct IntervalCase {
    // The raw JSON token, pasted unquoted after the key, which is how null can be a case too.
    const char* text;
    std::int64_t value;
};

// Names the case in test listings (the default would print raw bytes).
void PrintTo(const IntervalCase& c, std::ostream* os) { *os << c.text; }

class IntervalAccepted : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(IntervalAccepted, Integer) {
    const ServerToAgentMessage message = decoded(assignment(std::string(R"("intervalSec":)") + GetParam().text));
    EXPECT_EQ(only(message).IntervalSec, GetParam().value);
}

// The two extremes are the last values that fit; one step further in either direction is among the
// dropped frames. A null gives 0, so after decoding it can't be told from an explicit 0. The cases
// carry index names, since text such as -5 is not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Decoder, IntervalAccepted,
                         ::testing::Values(IntervalCase{"30", 30}, IntervalCase{"-5", -5}, IntervalCase{"0", 0},
                                           IntervalCase{"-0", 0}, IntervalCase{"null", 0},
                                           IntervalCase{"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                           IntervalCase{"-9223372036854775808",
                                                        std::numeric_limits<std::int64_t>::min()}));

struct KeyCase {
    // Pasted between quotes as key text in the frame, so a JSON escape in it reaches the decoder
    // still escaped.
    const char* key;
};

// Names the case in test listings (the default would print raw bytes).
void PrintTo(const KeyCase& c, std::ostream* os) { *os << ::testing::PrintToString(std::string(c.key)); }

class AssignmentIdSpelling : public ::testing::TestWithParam<KeyCase> {};

// The surrounding frame uses TYPE and Assignments, so top-level keys are checked for case folding
// along with the assignment's own key.
TEST_P(AssignmentIdSpelling, FillsTheField) {
    const ServerToAgentMessage message = decoded(std::string(R"({"TYPE":"config","Assignments":[{")") +
                                                 GetParam().key + R"(":"x"}]})");
    EXPECT_EQ(message.Type, "config");
    EXPECT_EQ(only(message).AssignmentID, "x");
}

INSTANTIATE_TEST_SUITE_P(Decoder, AssignmentIdSpelling,
                         ::testing::Values(KeyCase{"assignmentId"}, KeyCase{"AssignmentID"}, KeyCase{"ASSIGNMENTID"},
                                           KeyCase{"assignmentid"}, KeyCase{"aSSIGNMENTiD"},
                                           KeyCase{"\\u0061ssignmentId"},
                                           KeyCase{"a\xC5\xBF\xC5\xBFignmentId"})); // U+017F folds to s

// Folding covers letter case but not punctuation, trailing spaces or shortened names. Such keys
// count as unknown members: the frame is accepted and the field stays empty.
TEST(Decoder, NearMissKeysAreUnknown) {
    const ServerToAgentMessage message =
        decoded(R"({"type":"config","assignments":[{"assignment_id":"x","assignmentId ":"y","assignment":"z"}]})");
    EXPECT_EQ(only(message).AssignmentID, "");
}

TEST(Decoder, NonAsciiLettersFoldOnlyToTheirAsciiPartners) {
    // U+017F (long s) folds to s; U+212A (Kelvin sign) to k, which no key has.
    const ServerToAgentMessage message =
        decoded("{\"type\":\"ack\",\"reque\xC5\xBFtId\":\"r\",\"\xE2\x84\xAAype\":\"x\",\"t\xC3\xBDpe\":\"y\"}");
    // The two lookalike keys come after the real type. Were either taken for type, the last
    // duplicate would win and Type would be x or y instead of ack.
    EXPECT_EQ(message.Type, "ack");
    EXPECT_EQ(message.RequestID, "r");
}

struct DuplicateCase {
    const char* name;
    std::string frame;
    // The expected id; empty where a null comes last.
    std::string assignmentId;
};

// Names the case in test listings (the default would print raw bytes).
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

class LastDuplicateWins : public ::testing::TestWithParam<DuplicateCase> {};

TEST_P(LastDuplicateWins, AssignmentId) {
    EXPECT_EQ(only(decoded(GetParam().frame)).AssignmentID, GetParam().assignmentId);
}

// Unlike assignment(), this adds no assignmentId of its own, so the case alone decides which
// occurrences there are and in what order.
std::string members(const std::string& inner) { return R"({"assignments":[{)" + inner + "}]}"; }

// Spellings that fold together count as the same key, and position decides: an exact spelling has
// no precedence over a folded one that follows it. A null takes part like any other value, so a
// final null clears the earlier a.
INSTANTIATE_TEST_SUITE_P(
    Decoder, LastDuplicateWins,
    ::testing::Values(DuplicateCase{"SameSpelling", members(R"("assignmentId":"a","assignmentId":"b")"), "b"},
                      DuplicateCase{"ExactThenFolded", members(R"("assignmentId":"a","ASSIGNMENTID":"b")"), "b"},
                      DuplicateCase{"FoldedThenExact", members(R"("ASSIGNMENTID":"a","assignmentId":"b")"), "b"},
                      DuplicateCase{"ThreeWays",
                                    members(R"("AssignmentID":"a","assignmentId":"b","ASSIGNMENTID":"c")"), "c"},
                      DuplicateCase{"NullLast", members(R"("assignmentId":"a","assignmentId":null)"), ""},
                      DuplicateCase{"NullFirst", members(R"("assignmentId":null,"assignmentId":"b")"), "b"}),
    [](const ::testing::TestParamInfo<DuplicateCase>& param) { return std::string(param.param.name); });

// Duplicates replace and never merge. The targetId t of the first list must not show up in the
// second list's assignment, and the key a of the first config must not remain beside b. Within the
// second config, b is 2 and then 3, so 3 is kept.
TEST(Decoder, LastDuplicateWinsForEveryKindOfMember) {
    const ServerToAgentMessage message = decoded(
        R"({"type":"a","TYPE":"config","requestId":"1","requestid":"2",)"
        R"("assignments":[{"assignmentId":"old","targetId":"t"}],)"
        R"("assignments":[{"assignmentId":"new","intervalSec":1,"intervalSec":2,)"
        R"("config":{"a":1},"config":{"b":2,"b":3}}]})");
    EXPECT_EQ(message.Type, "config");
    EXPECT_EQ(message.RequestID, "2");
    const AgentAssignmentConfig& a = only(message);
    EXPECT_EQ(a.AssignmentID, "new");
    EXPECT_EQ(a.TargetID, "") << "a later list replaces the earlier one whole";
    EXPECT_EQ(a.IntervalSec, 2);
    EXPECT_EQ(a.Config, Json({{"b", 3.0}})) << "a later config replaces the earlier one whole";

    // Null and a list replace each other in either order: null last leaves no list, while an empty
    // list last leaves a present, empty one.
    EXPECT_FALSE(decoded(R"({"assignments":[],"assignments":null})").Assignments.has_value());
    EXPECT_TRUE(decoded(R"({"assignments":null,"assignments":[]})").Assignments.has_value());
    EXPECT_EQ(decoded(R"({"type":"config","type":null})").Type, "");
}

TEST(Decoder, NullMembersLeaveFieldsEmpty) {
    const ServerToAgentMessage message = decoded(
        R"({"type":null,"requestId":null,"assignments":[null,{"assignmentId":null,"targetId":null,)"
        R"("intervalSec":null,"targetType":null,"config":null}]})");
    EXPECT_EQ(message.Type, "");
    EXPECT_EQ(message.RequestID, "");
    ASSERT_TRUE(message.Assignments);
    ASSERT_EQ(message.Assignments->size(), 2u) << "a null element is an empty assignment";
    for (const AgentAssignmentConfig& a : *message.Assignments) {
        EXPECT_EQ(a.AssignmentID, "");
        EXPECT_EQ(a.TargetID, "");
        EXPECT_EQ(a.IntervalSec, 0);
        EXPECT_EQ(a.TargetType, "");
        EXPECT_TRUE(a.Config.is_null());
    }
}

// The values inside unknown members would be errors elsewhere: a numeric type, a text intervalSec
// and 1e999, which drops the frame when it stands in type, intervalSec or a config. Here they need
// just be valid JSON, and the known names nested in them must not be picked up.
TEST(Decoder, UnknownMembersAreIgnoredWhateverTheirValue) {
    const ServerToAgentMessage message = decoded(
        R"({"extra":{"type":5,"assignments":{"x":[1,{"y":[]}]}},"list":[[{"a":1}],null,true,1.5,"s"],)"
        R"("type":"config","n":1e999,"assignments":[{"more":{"intervalSec":"x"},"assignmentId":"a","z":[[]]}],)"
        R"("tail":null})");
    EXPECT_EQ(message.Type, "config");
    EXPECT_EQ(only(message).AssignmentID, "a");
}

TEST(Decoder, ConfigValuesOfEveryKind) {
    const ServerToAgentMessage message = decoded(assignment(
        R"("config":{"port":8080,"five":5,"neg":-1,"frac":0.1,"exp":2.5E3,"big":18446744073709551615,)"
        R"("huge":123456789012345678901234567890,"tiny":1e-400,"negtiny":-1e-400,"sub":5e-324,)"
        R"("small":0.)" + std::string(400, '0') + R"(1e300,"s":"x","t":true,"f":false,"nil":null,"list":[1,"a",null,[2],{"k":3}],"obj":{"in":{"deep":1}}})"));
    // The key small is written as 0. with 400 zeros, a 1 and e300. That is 1e-401 times 1e300, or
    // 1e-101, so the conversion must not take the digits for zero before it applies the exponent.
    const Json& config = only(message).Config;
    ASSERT_TRUE(config.is_object());
    for (const char* key : {"port", "five", "neg", "frac", "exp", "big", "huge", "tiny", "negtiny", "sub", "small"}) {
        ASSERT_TRUE(config.contains(key)) << key;
        EXPECT_TRUE(config[key].is_number_float()) << key;
    }
    EXPECT_EQ(config["port"].get<double>(), 8080.0);
    EXPECT_EQ(config["five"].get<double>(), 5.0);
    EXPECT_EQ(config["neg"].get<double>(), -1.0);
    EXPECT_EQ(config["frac"].get<double>(), 0.1);
    EXPECT_EQ(config["exp"].get<double>(), 2500.0);
    // This integer has no exact double and rounds to 2 to the power 64. The C++ literal rounds the
    // same way, so the comparison is exact.
    EXPECT_EQ(config["big"].get<double>(), 18446744073709551615.0);
    EXPECT_EQ(config["huge"].get<double>(), 123456789012345678901234567890.0);
    EXPECT_EQ(config["tiny"].get<double>(), 0.0);
    // Underflow gives zero and keeps the sign, whereas overflow drops the frame. The sign needs
    // std::signbit because -0.0 == 0.0 holds.
    EXPECT_FALSE(std::signbit(config["tiny"].get<double>()));
    EXPECT_EQ(config["negtiny"].get<double>(), 0.0);
    EXPECT_TRUE(std::signbit(config["negtiny"].get<double>()));
    // The smallest positive subnormal double, which must not be flushed to zero.
    EXPECT_EQ(config["sub"].get<double>(), 5e-324);
    EXPECT_EQ(config["small"].get<double>(), 1e-101);
    EXPECT_EQ(config["s"], "x");
    EXPECT_EQ(config["t"], true);
    EXPECT_EQ(config["f"], false);
    ASSERT_TRUE(config.contains("nil")) << "null stays a present key";
    EXPECT_TRUE(config["nil"].is_null());
    EXPECT_EQ(config["list"], Json::parse(R"([1.0,"a",null,[2.0],{"k":3.0}])"));
    // The comparison with the parsed list would also pass for integers, so the kind is checked at
    // each nesting shape: directly in the list, in an inner list and in an object.
    EXPECT_TRUE(config["list"][0].is_number_float());
    EXPECT_TRUE(config["list"][3][0].is_number_float());
    EXPECT_TRUE(config["list"][4]["k"].is_number_float());
    EXPECT_EQ(config["obj"], Json::parse(R"({"in":{"deep":1.0}})"));
    EXPECT_TRUE(config["obj"]["in"]["deep"].is_number_float());
}

TEST(Decoder, ConfigKeysAreExactAndDuplicatesKeepTheLast) {
    // Config is copied here because the decoded message is a temporary that is gone after this
    // statement. Unlike the protocol's own member names, config keys keep their case, so Port and
    // port are two entries; the later port may even change kind, from number to object.
    const Json config = only(decoded(assignment(R"("config":{"Port":1,"port":2,"port":{"x":1},"a":[1],"a":"s"})"))).Config;
    EXPECT_EQ(config, Json::parse(R"({"Port":1.0,"port":{"x":1.0},"a":"s"})"));
}

TEST(Decoder, DeepButAllowedNesting) {
    EXPECT_EQ(decoded(nestedUnknown(10000)).Type, "ack") << "Go's decoder takes 10000 levels";
    const ServerToAgentMessage message = decoded(nestedConfig(256));
    const Json* value = &only(message).Config["k"];
    // The config object is level 1, so the array under k is level 2. nestedConfig(256) writes 255
    // arrays; the walk steps inward 254 times, stops at the empty innermost one and ends at 2 +
    // 254 = 256.
    std::size_t depth = 2;
    while (value->is_array() && !value->empty()) {
        value = &value->front();
        ++depth;
    }
    EXPECT_EQ(depth, 256u);
    // What the agent later does with a config (copy, compare) recurses once
    // per level: it must fit the stack of an ordinary thread on both targets.
    const Json& config = only(message).Config;
    // A new std::thread gets the default thread stack, which can be smaller than the main
    // thread's. The config is captured by reference, so the join has to come before the message
    // goes out of scope.
    std::thread([&config] {
        const Json copy = config;
        EXPECT_TRUE(copy == config);
    }).join();
}

// ----------------------------------------------- strings and their repair

struct TextCase {
    const char* name;
    // Escapes are in raw literals so they reach the decoder unresolved; the invalid UTF-8 cases
    // hold the actual bytes.
    std::string literal; // the JSON string's contents as sent
    std::string value;   // as decoded
};

// Names the case in test listings (the default would print raw bytes).
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class StringValue : public ::testing::TestWithParam<TextCase> {};

// The UTF-8 form of U+FFFD, the replacement character put in for text that can't be decoded.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST_P(StringValue, DecodesEverywhere) {
    const TextCase& c = GetParam();
    const std::string s = "\"" + c.literal + "\"";
    // The same literal is sent as type, requestId, targetId, a config key and a config array
    // element. A string path that skipped the repair, keys included, would fail at its own
    // expectation below.
    const ServerToAgentMessage message = decoded(R"({"type":)" + s + R"(,"requestId":)" + s +
                                                 R"(,"assignments":[{"targetId":)" + s + R"(,"config":{)" + s +
                                                 ":[" + s + "]}}]}");
    EXPECT_EQ(message.Type, c.value);
    EXPECT_EQ(message.RequestID, c.value);
    EXPECT_EQ(only(message).TargetID, c.value);
    const Json& config = only(message).Config;
    ASSERT_TRUE(config.contains(c.value)) << "the key repaired alike";
    EXPECT_EQ(config[c.value], Json::array({c.value}));
}

INSTANTIATE_TEST_SUITE_P(
    Decoder, StringValue,
    ::testing::Values(
        TextCase{"Plain", "config", "config"}, TextCase{"Escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        TextCase{"UnicodeEscapes", R"(\u003c\u00e9\u2028\u0000)", "<\xC3\xA9\xE2\x80\xA8\0"s},
        TextCase{"SurrogatePair", R"(\ud83d\ude00\uD83D\uDE00)", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
        TextCase{"LoneHighSurrogate", R"(\ud800)", kFFFD},
        TextCase{"LoneHighSurrogateCapital", R"(a\uD800b)", "a" + kFFFD + "b"},
        TextCase{"LoneLowSurrogate", R"(\udc00)", kFFFD},
        TextCase{"HighThenLetterEscape", R"(\ud800\u0041)", kFFFD + "A"},
        TextCase{"HighThenHighLow", R"(\ud800\ud800\udc00)", kFFFD + "\xF0\x90\x80\x80"},
        TextCase{"LowThenHigh", R"(\udc00\ud800)", kFFFD + kFFFD},
        TextCase{"HighThenOtherEscape", R"(\ud800\n)", kFFFD + "\n"},
        TextCase{"EscapedBackslashBeforeU", R"(\\ud800)", "\\ud800"},
        TextCase{"InvalidByte", "a\xFFz", "a" + kFFFD + "z"},
        TextCase{"ContinuationByte", "\x80", kFFFD},
        TextCase{"TruncatedSequence", "\xE2\x82z", kFFFD + kFFFD + "z"},
        TextCase{"TruncatedBeforeQuote", "\xE2\x82", kFFFD + kFFFD},
        TextCase{"Overlong", "\xC0\xAF", kFFFD + kFFFD},
        TextCase{"EncodedSurrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        TextCase{"AboveUnicode", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        TextCase{"ValidMultibyte", "\xC3\xA9\xF0\x9F\x98\x80", "\xC3\xA9\xF0\x9F\x98\x80"}),
    [](const ::testing::TestParamInfo<TextCase>& param) { return std::string(param.param.name); });

TEST(Decoder, BinaryFrameBytesDecodeLikeText) {
    const std::vector<unsigned char> bytes = {'{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 'c', 'o', 'n', 'f', 'i',
                                              'g', '"', ',', '"', 'a', 's', 's', 'i', 'g', 'n', 'm', 'e', 'n', 't',
                                              's', '"', ':', '[', ']', '}'};
    // The vector has no terminating zero, so the decoder has to rely on the length of the view.
    const std::string_view frame(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const ServerToAgentMessage message = decoded(frame);
    EXPECT_EQ(message.Type, "config");
    ASSERT_TRUE(message.Assignments);
    EXPECT_TRUE(message.Assignments->empty());
}

TEST(Decoder, FrameIsNotReadPastItsEnd) {
    const std::string buffer = R"({"type":"ack"}{"type":"config"})";
    // The first object is exactly 14 characters long. The view ends there although the buffer
    // continues with a second object, and reading on would turn this into the two-object case,
    // which is dropped.
    const std::optional<ServerToAgentMessage> message = decodeMessage(std::string_view(buffer).substr(0, 14));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->Type, "ack");
}

} // namespace
} // namespace kestrune::protocol
