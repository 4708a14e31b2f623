#include "sysinfo/service_tables.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::sysinfo {
namespace {

TEST(ServiceTables, StateAndStartTypeTexts) {
    const char* states[] = {"unknown",          "stopped",       "start_pending", "stop_pending", "running",
                            "continue_pending", "pause_pending", "paused",        "unknown"};
    for (std::uint32_t code = 0; code <= 8; ++code) {
        EXPECT_EQ(serviceStateToString(code), states[code]) << code;
    }
    EXPECT_EQ(serviceStateToString(0xFFFFFFFFu), "unknown");

    const char* startTypes[] = {"boot", "system", "automatic", "manual", "disabled", "unknown"};
    for (std::uint32_t code = 0; code <= 5; ++code) {
        EXPECT_EQ(serviceStartTypeToString(code), startTypes[code]) << code;
    }
    EXPECT_EQ(serviceStartTypeToString(0x80000000u), "unknown");
}

TEST(ServiceTables, NullAndNonAsciiNames) {
    EXPECT_EQ(safeUTF16PtrToString(nullptr), "");
    EXPECT_EQ(safeUTF16PtrToString(u""), "");
    // The emoji takes two UTF-16 units, a surrogate pair, which must be joined into one character.
    EXPECT_EQ(safeUTF16PtrToString(u"Dienst f\u00fcr \U0001F600"), "Dienst f\u00fcr \U0001F600");
}

// Entries laid out as the service manager packs them: two pointers, then the
// status record whose second field is the current state.
std::vector<std::uint8_t> packEntries(const std::vector<std::pair<const char16_t*, const char16_t*>>& names,
                                      std::size_t size) {
    std::vector<std::uint8_t> buffer(size);
    // An entry is written just when it fits whole, so a buffer one byte short of three entries
    // holds two and a zeroed tail.
    for (std::size_t i = 0; i < names.size() && (i + 1) * kServiceEntrySize <= size; ++i) {
        std::uint8_t* entry = buffer.data() + i * kServiceEntrySize;
        // The pointer itself is copied, not the text, and it has to be 8 bytes wide. The strings
        // are literals, so they outlive the buffer.
        std::memcpy(entry, &names[i].first, 8);
        std::memcpy(entry + 8, &names[i].second, 8);
        const std::uint32_t type = 0x10;
        // States count up from 1, which lets the test recognise each visited entry by its
        // position.
        const auto state = static_cast<std::uint32_t>(i + 1);
        std::memcpy(entry + 16, &type, 4);
        std::memcpy(entry + 20, &state, 4);
    }
    return buffer;
}

TEST(ServiceTables, WalkStopsAtTheLastWholeEntry) {
    const std::vector<std::pair<const char16_t*, const char16_t*>> names = {
        {u"Spooler", u"Print Spooler"}, {u"NoDisplay", nullptr}, {nullptr, u"Nameless"}};
    struct Case {
        std::size_t size;
        std::uint32_t count;
        std::size_t visited;
    } cases[] = {
        {3 * kServiceEntrySize, 3, 3},       // all whole
        {3 * kServiceEntrySize - 1, 3, 2},   // the third ends one byte past the buffer
        {2 * kServiceEntrySize + 30, 3, 2},  // count promises more than the buffer holds
        {3 * kServiceEntrySize, 0, 0},       // no services
        {3 * kServiceEntrySize + 100, 2, 2}, // strings after the entries, as the manager packs them
        {kServiceEntrySize - 1, 1, 0},
    };
    for (const auto& c : cases) {
        const auto buffer = packEntries(names, c.size);
        std::vector<ServiceEntry> seen;
        walkServiceEntries(buffer.data(), buffer.size(), c.count, [&](const ServiceEntry& e) { seen.push_back(e); });
        ASSERT_EQ(seen.size(), c.visited) << c.size << "/" << c.count;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].currentState, i + 1);
        }
        if (seen.size() == 3) {
            EXPECT_EQ(seen[0].name, "Spooler");
            EXPECT_EQ(seen[0].displayName, "Print Spooler");
            EXPECT_EQ(seen[1].displayName, "");
            EXPECT_EQ(seen[2].name, "");
            EXPECT_EQ(seen[2].displayName, "Nameless");
        }
    }
}

} // namespace
} // namespace kestrune::sysinfo
