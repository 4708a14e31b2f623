#include "sysinfo/apps_windows.h"

#include <gtest/gtest.h>

#include "registry_tree_windows.h"

namespace kestrune::sysinfo {
namespace {

constexpr const char* kMachine = "Machine\\Uninstall";
constexpr const char* kWow = "WOW6432Node\\Uninstall";
constexpr const char* kUser = "User\\Uninstall";

void addApp(regtest::RegistryTree& tree, const std::string& source, const std::string& subkey, const std::string& name,
            const std::string& version = "1.0") {
    const std::string key = std::string(source) + "\\" + subkey;
    tree.createKey(key);
    if (!name.empty()) {
        tree.setString(key, "DisplayName", name);
    }
    tree.setString(key, "DisplayVersion", version);
    tree.setString(key, "Publisher", "Publisher of " + subkey);
    tree.setString(key, "InstallDate", "20240131");
    tree.setString(key, "InstallLocation", "C:\\Apps\\" + subkey);
}

// The order is part of the test, since the earlier source wins a shared name. A path is listed
// even when the test never created its key.
std::vector<UninstallSource> sourcesOf(const regtest::RegistryTree& tree) {
    return {{HKEY_CURRENT_USER, tree.path(kMachine)},
            {HKEY_CURRENT_USER, tree.path(kWow)},
            {HKEY_CURRENT_USER, tree.path(kUser)}};
}

std::vector<std::string> names(const std::vector<protocol::SystemReportApp>& apps) {
    std::vector<std::string> out;
    for (const auto& app : apps) {
        out.push_back(app.Name);
    }
    return out;
}

TEST(Applications, ThreeSourcesFirstNameWins) {
    regtest::RegistryTree tree;
    addApp(tree, kMachine, "Seven", "7-Zip 23.01 (x64)", "23.01");
    addApp(tree, kMachine, "NoName", "");
    addApp(tree, kMachine, "EmptyName", "");
    tree.setString(std::string(kMachine) + "\\EmptyName", "DisplayName", "");
    addApp(tree, kMachine, "Denied", "Hidden Tool");
    tree.denyAll(std::string(kMachine) + "\\Denied");
    addApp(tree, kMachine, "Zeta", "Zeta Suite");
    addApp(tree, kMachine, "Long", std::string(512, 'L'));
    addApp(tree, kWow, "{B2}", "7-Zip 23.01 (x64)", "19.00");
    addApp(tree, kWow, "{B3}", "7-zip 23.01 (X64)", "19.00");
    addApp(tree, kUser, "PerUser", "Per-user App");
    addApp(tree, kUser, "Again", "Zeta Suite", "9");

    const auto apps = collectApplicationsFrom(sourcesOf(tree));
    ASSERT_TRUE(apps.has_value());
    // Subkeys come in the registry's (alphabetical) order within each source.
    EXPECT_EQ(names(*apps),
              (std::vector<std::string>{"7-Zip 23.01 (x64)", "Zeta Suite", "7-zip 23.01 (X64)", "Per-user App"}));
    const auto& first = (*apps)[0];
    EXPECT_EQ(first.Version, "23.01");
    EXPECT_EQ(first.Publisher, "Publisher of Seven");
    EXPECT_EQ(first.InstallDate, "20240131");
    EXPECT_EQ(first.InstallLocation, "C:\\Apps\\Seven");
    EXPECT_EQ((*apps)[1].Version, "1.0") << "source 1's Zeta Suite, not source 3's";
}

TEST(Applications, UnopenableSubkeyIsSkippedAndTheRestRead) {
    regtest::RegistryTree tree;
    addApp(tree, kMachine, "A", "Before");
    addApp(tree, kMachine, "B", "Denied");
    addApp(tree, kMachine, "C", "After");
    // The denied key sits between two readable ones, so "After" appears only if the enumeration
    // goes on past the failure.
    tree.denyAll(std::string(kMachine) + "\\B");
    const auto entries = readUninstallKey(HKEY_CURRENT_USER, tree.path(kMachine));
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Before", "After"}));
}

TEST(Applications, MissingSourcesAddNothing) {
    regtest::RegistryTree tree;
    addApp(tree, kUser, "OnlyUser", "User Tool");
    // No WOW6432Node key, no machine key.
    const auto apps = collectApplicationsFrom(sourcesOf(tree));
    ASSERT_TRUE(apps.has_value());
    EXPECT_EQ(names(*apps), (std::vector<std::string>{"User Tool"}));
    EXPECT_TRUE(readUninstallKey(HKEY_CURRENT_USER, tree.path(kWow)).empty());
}

TEST(Applications, NoDisplayNameAnywhereIsAbsent) {
    regtest::RegistryTree tree;
    addApp(tree, kMachine, "Update", "");
    // Each source comes up empty in its own way: the machine key has only a nameless entry, the
    // WOW6432Node key does not exist, and the user key has no subkeys.
    tree.createKey(kUser);
    EXPECT_FALSE(collectApplicationsFrom(sourcesOf(tree)).has_value());
    // Unfiltered, the nameless entry is still read.
    ASSERT_EQ(readUninstallKey(HKEY_CURRENT_USER, tree.path(kMachine)).size(), 1u);
}

TEST(Applications, ValueLimits) {
    regtest::RegistryTree tree;
    addApp(tree, kMachine, "App", "App");
    const std::string key = std::string(kMachine) + "\\App";
    tree.setString(key, "InstallLocation", std::string(512, 'p'));
    // The longest text that still fits; one character more, as in InstallLocation above, reads as
    // empty instead of being cut short.
    tree.setString(key, "DisplayVersion", std::string(511, 'v'));
    // Stored low byte first as 31 00 32 00, with no terminating zero among the four bytes, yet the
    // text has to end after two characters.
    const DWORD number = 0x00320031; // "12" as two UTF-16 units
    tree.setValue(key, "InstallDate", REG_DWORD, &number, sizeof number);
    const auto entries = readUninstallKey(HKEY_CURRENT_USER, tree.path(kMachine));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].InstallLocation, "") << "512 characters do not fit";
    EXPECT_EQ(entries[0].Version, std::string(511, 'v'));
    EXPECT_EQ(entries[0].InstallDate, "12") << "read as text whatever its type";
}

TEST(Applications, ProductionSourcesInOrder) {
    // The order decides which duplicate survives a merge: the machine-wide keys come before the
    // user's own.
    const auto sources = registryPaths();
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(sources[0].path, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    EXPECT_EQ(sources[1].root, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(sources[1].path, "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
    EXPECT_EQ(sources[2].root, HKEY_CURRENT_USER);
    EXPECT_EQ(sources[2].path, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
}

} // namespace
} // namespace kestrune::sysinfo
