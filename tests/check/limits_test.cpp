/*
 * Tests the function that trims a list of assignments in place and returns one "down" result for
 * each one it refuses. Two bounds apply in a fixed order: entries with an oversized identifier or
 * setting go first, then whatever exceeds the allowed number is cut from the end. The first test
 * sends a full-size frame through the decoder to get its list, while the others build small lists
 * and pass a small limit.
 */
#include "check/limits.h"

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "protocol/codec.h"

namespace kestrune::check {
namespace {

// A config frame as the backend writes one, with `count` TCP assignments
// whose identifiers are as long as the backend's (UUIDs).
std::string configFrame(std::size_t count) {
    std::string frame = R"({"type":"config","assignments":[)";
    // Room for about 200 bytes per assignment, which only saves regrowth.
    frame.reserve(count * 200);
    // An entry with its comma comes to at most 190 characters while the index fits in eight hex
    // digits. That matters because snprintf returns the length it wanted, and the append below
    // relies on that length lying inside the buffer.
    char one[256];
    for (std::size_t i = 0; i < count; ++i) {
        // The index is spread over the identifiers and the last three parts of the address, so
        // entries differ: 70000 gives "a00011170-..." and the host 10.1.17.112. Only the first
        // entry goes without a leading comma.
        const int length = std::snprintf(
            one, sizeof(one),
            R"(%s{"assignmentId":"a%08zx-0000-4000-8000-%012zx","targetId":"t%08zx-0000-4000-8000-%012zx",)"
            R"("intervalSec":60,"targetType":"tcp","config":{"host":"10.%zu.%zu.%zu","port":443}})",
            i == 0 ? "" : ",", i, i, i, i, i / 65536 % 256, i / 256 % 256, i % 256);
        frame.append(one, static_cast<std::size_t>(length));
    }
    return frame + "]}";
}

TEST(AssignmentLimit, AConfigJustOverTheBoundKeepsTheFirstAndRefusesTheRestOnce) {
    // Two over the bound, so that both the first refused entry and the one after it can be
    // checked.
    const std::string frame = configFrame(kMaxAssignments + 2);
    // The figure the session's read limit has to allow (16 MiB by default).
    RecordProperty("frame_bytes", std::to_string(frame.size()));
    auto decoded = protocol::decodeMessage(frame);
    ASSERT_TRUE(decoded) << "the decoder takes every assignment, whatever their number";
    ASSERT_TRUE(decoded->Assignments);
    auto assignments = std::move(*decoded->Assignments);
    ASSERT_EQ(assignments.size(), kMaxAssignments + 2);
    // Copied out before the call, because the call shortens this very list. Positions count from
    // zero: the last one kept is at kMaxAssignments - 1.
    const std::string lastKept = assignments[kMaxAssignments - 1].AssignmentID;
    const std::string firstRefused = assignments[kMaxAssignments].AssignmentID;
    const std::string secondRefusedTarget = assignments[kMaxAssignments + 1].TargetID;

    const auto refused = takeAssignmentsOverLimit(assignments, "2026-12-16T00:00:00Z");

    ASSERT_EQ(assignments.size(), kMaxAssignments);
    EXPECT_EQ(assignments.back().AssignmentID, lastKept);
    // Erasing entries alone does not reduce a vector's capacity, so this demands that the memory
    // is given back too.
    EXPECT_LE(assignments.capacity(), kMaxAssignments) << "the refused settings are not kept";
    // One result per refused assignment, in list order, not one for the whole overflow.
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].AssignmentID, firstRefused);
    EXPECT_EQ(refused[1].TargetID, secondRefusedTarget);
    for (const auto& result : refused) {
        EXPECT_EQ(result.Status, protocol::kStatusDown);
        EXPECT_EQ(result.Error, "assignments: more than 100000 in one config");
        EXPECT_EQ(result.Ts, "2026-12-16T00:00:00Z");
        EXPECT_TRUE(result.Detail.is_null());
    }
}

TEST(AssignmentLimit, AListWithinTheBoundIsLeftAsItIs) {
    // Three entries with a limit of three are still accepted: the bound is inclusive.
    for (const std::size_t count : {0, 1, 3}) {
        std::vector<protocol::AgentAssignmentConfig> assignments(count);
        EXPECT_TRUE(takeAssignmentsOverLimit(assignments, "ts", 3).empty()) << count;
        EXPECT_EQ(assignments.size(), count);
    }
    std::vector<protocol::AgentAssignmentConfig> four(4);
    four[3].AssignmentID = "fourth";
    const auto refused = takeAssignmentsOverLimit(four, "ts", 3);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].AssignmentID, "fourth");
    // The message names the limit passed in, not the default of 100000.
    EXPECT_EQ(refused[0].Error, "assignments: more than 3 in one config");
}

// An identifier or a setting past 4 KiB would travel in every result or sit
// in memory for as long as the config lasts: the assignment is refused once,
// with a "down" result naming the limit, wherever it stands in the list.
TEST(AssignmentLimit, AnOversizedIdentifierOrSettingIsRefusedOnceNamingTheLimit) {
    // One byte over the bound and exactly at it: 4097 and 4096 bytes, which pins down that only
    // "longer than" is refused.
    const std::string big(kMaxSettingBytes + 1, 'x');
    const std::string edge(kMaxSettingBytes, 'x');
    struct Case {
        const char* name;
        // Applied to the middle one of three assignments to bring in the fault.
        std::function<void(protocol::AgentAssignmentConfig&)> shape;
        std::string error; // empty: kept
    };
    const Case cases[] = {
        {"assignmentId", [&](auto& a) { a.AssignmentID = big; }, "assignmentId is longer than 4096 bytes"},
        {"targetId", [&](auto& a) { a.TargetID = big; }, "targetId is longer than 4096 bytes"},
        {"a setting's text", [&](auto& a) { a.Config["path"] = big; }, "setting path is longer than 4096 bytes"},
        {"deep in a setting",
         [&](auto& a) {
             // The long text sits in an object inside a list inside an object. The search has to
             // go all the way down, yet the error names only the top-level setting.
             a.Config["headers"] = {{"list", {1, {{"v", big}}}}};
         },
         "setting headers is longer than 4096 bytes"},
        {"a setting's name", [&](auto& a) { a.Config[big] = 1; }, "a setting's name is longer than 4096 bytes"},
        {"each at the bound",
         [&](auto& a) {
             // Together these are well over 4096 bytes, but each is measured on its own, so the
             // assignment is kept.
             a.AssignmentID = edge;
             a.TargetID = edge;
             a.Config["path"] = edge;
         },
         ""},
    };
    for (const auto& c : cases) {
        // Three entries with a limit of three, so the count can never be the reason for a refusal
        // here.
        std::vector<protocol::AgentAssignmentConfig> assignments(3);
        assignments[0].AssignmentID = "first";
        assignments[2].AssignmentID = "last";
        c.shape(assignments[1]);
        const auto refused = takeAssignmentsOverLimit(assignments, "ts", 3);
        if (c.error.empty()) {
            EXPECT_TRUE(refused.empty()) << c.name;
            EXPECT_EQ(assignments.size(), 3u) << c.name;
            continue;
        }
        ASSERT_EQ(refused.size(), 1u) << c.name;
        EXPECT_EQ(refused[0].Status, protocol::kStatusDown) << c.name;
        EXPECT_EQ(refused[0].Error, c.error) << c.name;
        ASSERT_EQ(assignments.size(), 2u) << c.name;
        // The neighbours close up and keep their order once the middle entry is gone.
        EXPECT_EQ(assignments[0].AssignmentID, "first");
        EXPECT_EQ(assignments[1].AssignmentID, "last");
    }
}

// Both bounds at once: the oversized one goes first, and the count is of
// what remains.
TEST(AssignmentLimit, TheCountIsOfWhatRemainsOnceOversizedOnesAreRefused) {
    std::vector<protocol::AgentAssignmentConfig> assignments(4);
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        assignments[i].AssignmentID = "a" + std::to_string(i);
    }
    assignments[0].TargetID = std::string(kMaxSettingBytes + 1, 't');
    // a0 is refused for its size, which leaves a1, a2 and a3. That is one over the limit of two,
    // so a3 goes as well. Counting before the size check would have refused a2 too and left only
    // a1.
    const auto refused = takeAssignmentsOverLimit(assignments, "ts", 2);
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].AssignmentID, "a0");
    EXPECT_EQ(refused[0].Error, "targetId is longer than 4096 bytes");
    // Results for size come before those for the count.
    EXPECT_EQ(refused[1].AssignmentID, "a3");
    EXPECT_EQ(refused[1].Error, "assignments: more than 2 in one config");
    ASSERT_EQ(assignments.size(), 2u);
    EXPECT_EQ(assignments[1].AssignmentID, "a2");
}

} // namespace
} // namespace kestrune::check
