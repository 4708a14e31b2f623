// The interface table of this host (Wine in CI: the namespace's interfaces
// as Wine reports them) and the enrichment read from it.

#include "sysinfo/interface_table_windows.h"
#include "testing/debug_lines.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "host/host_info.h"
#include "sysinfo/adapters.h"
#include "sysinfo/adapters_windows.h"
#include "sysinfo/child_processes_windows.h"

namespace kestrune::sysinfo {
namespace {

std::vector<protocol::SystemReportAdapter> firstPassOfThisHost() {
    auto interfaces = host::listInterfaces();
    EXPECT_TRUE(interfaces) << interfaces.error();
    return interfaces ? adaptersFromInterfaces(interfaces.value()) : std::vector<protocol::SystemReportAdapter>{};
}

TEST(InterfaceTable, HasARowForEveryLiveInterface) {
    auto rows = readInterfaceTable();
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(std::any_of(rows->begin(), rows->end(),
                            [](const InterfaceRow& row) { return row.type == kIfTypeSoftwareLoopback; }));
    // The enrichment finds a first-pass adapter by the row's alias.
    for (const auto& adapter : firstPassOfThisHost()) {
        EXPECT_TRUE(std::any_of(rows->begin(), rows->end(), [&](const InterfaceRow& row) {
            return row.alias == adapter.Name;
        })) << adapter.Name;
    }
}

TEST(InterfaceTable, EnrichmentStartsNoProcess) {
    const auto firstPass = firstPassOfThisHost();
    auto rows = readInterfaceTable();
    ASSERT_TRUE(rows) << rows.error();

    // Created after the listing and the direct table read, so the count is about the enrichment
    // alone.
    ChildProcessCounter children;
    const auto enriched = enrichAdaptersWindows(firstPass);
    EXPECT_EQ(children.started(), 0u);

    // Has to stop the test on failure, since the loop below indexes the enriched list with
    // positions of the first pass. First-pass adapters keep their positions; new ones follow.
    ASSERT_GE(enriched.size(), firstPass.size());
    for (std::size_t i = 0; i < firstPass.size(); ++i) {
        EXPECT_EQ(enriched[i].Name, firstPass[i].Name);
        EXPECT_EQ(enriched[i].MAC, firstPass[i].MAC);
        // Filter rows are passed over so that the match is the adapter's own row.
        const auto match = std::find_if(rows->begin(), rows->end(), [&](const InterfaceRow& row) {
            return row.alias == firstPass[i].Name && !row.filterInterface;
        });
        // Only hardware rows are held to the name-based rule; for other rows the test makes no
        // claim about Physical.
        if (match != rows->end() && match->hardwareInterface) {
            EXPECT_EQ(enriched[i].Physical, isPhysicalAdapter(match->alias, match->description)) << match->alias;
        }
    }
    // What lies beyond the first pass was added from the table: such adapters must be physical and
    // carry no address.
    for (std::size_t i = firstPass.size(); i < enriched.size(); ++i) {
        EXPECT_TRUE(enriched[i].Physical) << enriched[i].Name;
        EXPECT_FALSE(enriched[i].Address.has_value()) << enriched[i].Name;
    }
}

TEST(InterfaceTable, UnreadableTableFallsBackToPowerShell) {
    ChildProcessCounter children;
    std::vector<std::string> lines;
    const testing::DebugLinesForTest debugLines; // the fallback says why on a debug line
    {
        base::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
        (void)enrichAdaptersPreferring(
            firstPassOfThisHost(),
            [] { return base::Result<std::vector<InterfaceRow>>(base::Error{"GetIfTable2: error 8"}); },
            [](std::vector<protocol::SystemReportAdapter> adapters) {
                return enrichAdaptersWithPowerShell(std::move(adapters));
            });
    }
    EXPECT_GE(children.started(), 1u) << "PowerShell ran";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("debug: adapters: GetIfTable2: error 8"), std::string::npos) << lines[0];
}

} // namespace
} // namespace kestrune::sysinfo
