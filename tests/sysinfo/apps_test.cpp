/*
 * Runs mergeApplications on in-memory lists: sources count in the order given, the first entry
 * with an exact name is kept, and a merge that leaves no named entry gives an absent result, not
 * an empty list.
 */
#include "sysinfo/apps.h"

#include <gtest/gtest.h>

namespace kestrune::sysinfo {
namespace {

using protocol::SystemReportApp;

TEST(MergeApplications, FirstNameWinsExactly) {
    // Seven entries become four: the nameless one, the 19.00 entry and the last source's "Tool"
    // go, while "tool" stays because names compare case-sensitively.
    const std::vector<std::vector<SystemReportApp>> sources = {
        {{"7-Zip", "23.01", "Igor Pavlov", "20240101", "C:\\Program Files\\7-Zip"},
         {"", "1.0", "nameless", "", ""},
         {"Tool", "1", "", "", ""}},
        {{"7-Zip", "19.00", "Igor Pavlov (x86)", "20190101", "C:\\Program Files (x86)\\7-Zip"},
         {"tool", "2", "", "", ""}},
        {},
        {{"Tool", "3", "", "", ""}, {"Per-user App", "5", "Me", "", ""}},
    };
    const auto merged = mergeApplications(sources);
    ASSERT_TRUE(merged.has_value());
    ASSERT_EQ(merged->size(), 4u);
    EXPECT_EQ((*merged)[0].Version, "23.01");
    EXPECT_EQ((*merged)[0].InstallLocation, "C:\\Program Files\\7-Zip");
    EXPECT_EQ((*merged)[1].Name, "Tool");
    EXPECT_EQ((*merged)[1].Version, "1");
    EXPECT_EQ((*merged)[2].Name, "tool");
    EXPECT_EQ((*merged)[3].Name, "Per-user App");
}

TEST(MergeApplications, NoNamedEntryIsAbsent) {
    EXPECT_FALSE(mergeApplications({}).has_value());
    EXPECT_FALSE(mergeApplications({{}, {{"", "1", "", "", ""}}}).has_value());
}

} // namespace
} // namespace kestrune::sysinfo
