// Services from systemd's unit files, read from a copy of
// tests/fixtures/linux_units.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysinfo/fixture_tree_linux.h"
#include "sysinfo/services_linux.h"
#include "sysinfo/unit_files.h"

namespace kestrune::sysinfo {
namespace {

using testing_linux::copyFixtureTree;
using testing_linux::writeText;

// If two entries shared a name, the later one would overwrite the earlier without a trace. The
// first test therefore compares the plain list of names before it looks anything up here.
std::map<std::string, protocol::SystemReportSvc> byName(const std::vector<protocol::SystemReportSvc>& services) {
    std::map<std::string, protocol::SystemReportSvc> out;
    for (const auto& service : services) {
        out[service.Name] = service;
    }
    return out;
}

TEST(UnitFileServices, EveryServiceOfTheTree) {
    const auto root = copyFixtureTree("linux_units");
    auto services = servicesFromUnitFiles(root);
    ASSERT_TRUE(services) << services.error();

    // One row per service that must be listed. Status has no column because it is "unknown" for
    // every row when only files are read.
    struct Expected {
        const char* name;
        const char* displayName;
        const char* startupType;
        const char* binaryPath;
        const char* startName;
    };
    // The rows must stay in name order, since the list of names is compared position by position.
    // Command texts are expected raw: quotes, doubled backslashes and $TERM come through
    // unchanged, while a specifier such as the tty name in the getty row is already filled in. A
    // unit without a usable command is still listed, with an empty path.
    const Expected expected[] = {
        {"bluetooth.service", "Bluetooth service", "disabled", "/usr/libexec/bluetooth/bluetoothd", ""},
        {"broken.service", "", "manual", "", ""},
        {"cron.service", "Regular background program processing daemon", "automatic", "/usr/sbin/cron -f -L 15",
         "cronuser"},
        {"getty@tty1.service", "Getty on tty1", "automatic", "/sbin/agetty -o '-p -- \\\\u' --noclear - $TERM", ""},
        {"hwclock.service", "", "disabled", "", ""},
        {"local.service", "Local daemon", "manual", "/usr/local/bin/local-daemon --config /etc/local.conf --verbose",
         "local"},
        {"myapp.service", "My App", "manual", "/opt/myapp/bin/myapp", ""},
        {"nginx.service", "A high performance web server (this site)", "manual",
         "/usr/sbin/nginx -g 'daemon on; master_process on;'", "www-data"},
        {"oneshot.service", "Two commands run once", "manual", "/usr/bin/thing --flag", ""},
        {"ssh.service", "OpenBSD Secure Shell server", "automatic", "/usr/sbin/sshd -D $SSHD_OPTS", ""},
        {"systemd-logind.service", "User Login Management", "manual", "/lib/systemd/systemd-logind", ""},
        {"systemd-timesyncd.service", "Network Time Synchronization", "automatic", "/lib/systemd/systemd-timesyncd",
         "systemd-timesync"},
        {"transient-thing.service", "Started for this boot only", "automatic", "/usr/bin/sleep infinity", ""},
    };
    // Sorted by name; no alias (sshd, dbus-org.*), no bare template, no
    // unit of another type.
    std::vector<std::string> names;
    // Names are taken from the vector, not from the map, so that order and duplicates remain
    // visible.
    for (const auto& service : services.value()) {
        names.push_back(service.Name);
    }
    std::vector<std::string> expectedNames;
    for (const auto& e : expected) {
        expectedNames.emplace_back(e.name);
    }
    // One comparison catches a missing, an extra, a repeated and a misplaced service.
    EXPECT_EQ(names, expectedNames);

    const auto listed = byName(services.value());
    for (const auto& e : expected) {
        auto it = listed.find(e.name);
        // This has to be an ASSERT: the lines below dereference the iterator.
        ASSERT_NE(it, listed.end()) << e.name;
        EXPECT_EQ(it->second.DisplayName, e.displayName) << e.name;
        EXPECT_EQ(it->second.Status, "unknown") << e.name << ": no service manager asked";
        EXPECT_EQ(it->second.StartupType, e.startupType) << e.name;
        EXPECT_EQ(it->second.BinaryPath, e.binaryPath) << e.name;
        EXPECT_EQ(it->second.StartName, e.startName) << e.name;
    }
}

TEST(UnitFileServices, NearCopies) {
    struct Case {
        const char* name;
        void (*change)(const std::filesystem::path& root);
        const char* service;
        const char* startupType; // nullptr: not listed
        const char* binaryPath;
    };
    const Case cases[] = {
        {"an administrator's file hides the vendor's",
         [](const std::filesystem::path& root) {
             writeText(root / "etc/systemd/system/ssh.service.tmp", "[Service]\nExecStart=/opt/sshd\n");
             std::filesystem::remove(root / "etc/systemd/system/sshd.service");
             std::filesystem::rename(root / "etc/systemd/system/ssh.service.tmp",
                                     root / "etc/systemd/system/ssh.service");
         },
         "ssh.service", "automatic", "/opt/sshd"},
        {"unmasked: the vendor file shows through",
         [](const std::filesystem::path& root) {
             std::filesystem::remove(root / "etc/systemd/system/bluetooth.service");
         },
         "bluetooth.service", "manual", "/usr/libexec/bluetooth/bluetoothd"},
        {"a mask below a real file masks nothing",
         [](const std::filesystem::path& root) {
             writeText(root / "etc/systemd/system/hwclock.service", "[Service]\nExecStart=/sbin/hwclock --hctosys\n");
         },
         "hwclock.service", "manual", "/sbin/hwclock --hctosys"},
        {"no enablement links: nothing is automatic",
         [](const std::filesystem::path& root) {
             std::filesystem::remove_all(root / "etc/systemd/system/multi-user.target.wants");
             std::filesystem::remove(root / "etc/systemd/system/sshd.service");
         },
         "ssh.service", "manual", "/usr/sbin/sshd -D $SSHD_OPTS"},
        {"the alias alone enables",
         [](const std::filesystem::path& root) {
             std::filesystem::remove_all(root / "etc/systemd/system/multi-user.target.wants");
         },
         "ssh.service", "automatic", "/usr/sbin/sshd -D $SSHD_OPTS"},
        {"the instance's template is gone",
         [](const std::filesystem::path& root) {
             std::filesystem::remove(root / "usr/lib/systemd/system/getty@.service");
         },
         "getty@tty1.service", nullptr, ""},
        {"a unit file that cannot be read",
         [](const std::filesystem::path& root) {
             std::filesystem::remove(root / "usr/lib/systemd/system/oneshot.service");
             std::filesystem::create_directory(root / "usr/lib/systemd/system/oneshot.service");
         },
         "oneshot.service", nullptr, ""},
        {"a linked unit whose target is gone",
         [](const std::filesystem::path& root) { std::filesystem::remove_all(root / "opt/myapp"); }, "myapp.service",
         "manual", ""},
    };
    for (const auto& c : cases) {
        const auto root = copyFixtureTree("linux_units");
        c.change(root);
        auto services = servicesFromUnitFiles(root);
        ASSERT_TRUE(services) << c.name << ": " << services.error();
        const auto listed = byName(services.value());
        auto it = listed.find(c.service);
        if (c.startupType == nullptr) {
            EXPECT_EQ(it, listed.end()) << c.name;
            continue;
        }
        ASSERT_NE(it, listed.end()) << c.name;
        EXPECT_EQ(it->second.StartupType, c.startupType) << c.name;
        EXPECT_EQ(it->second.BinaryPath, c.binaryPath) << c.name;
    }
}

// The error is reserved for a tree in which none of the unit folders exists. A single empty one is
// enough to turn it into success with no services.
TEST(UnitFileServices, NoUnitFolderIsAnError) {
    const auto root = copyFixtureTree("linux_units");
    std::filesystem::remove_all(root / "etc");
    std::filesystem::remove_all(root / "run");
    std::filesystem::remove_all(root / "usr");
    EXPECT_FALSE(servicesFromUnitFiles(root));

    // Folders without a single service: an empty list, not an error.
    std::filesystem::create_directories(root / "etc/systemd/system");
    auto services = servicesFromUnitFiles(root);
    ASSERT_TRUE(services) << services.error();
    EXPECT_TRUE(services.value().empty());
}

// The same settings object goes through all three calls, the way a unit file and its later
// drop-ins build on each other, so the steps depend on their order.
TEST(UnitFiles, AssignmentsInOrder) {
    UnitSettings settings;
    // Keys count only in their own section: the Description and User under [Install] must not
    // replace the earlier values. Repeated ExecStart lines add up.
    applyUnitFile("[Unit]\nDescription=first\n[Service]\nExecStart=/a\nExecStart=/b\nUser=u\n"
                  "[Install]\nDescription=not the unit's\nUser=not the service's\n",
                  settings);
    EXPECT_EQ(settings.description, "first");
    EXPECT_EQ(settings.execStart, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(settings.user, "u");
    // The empty ExecStart= clears /a and /b before /c is added, which leaves one command instead
    // of three. The indented comment line is ignored.
    applyUnitFile("[Unit]\nDescription=\n[Service]\nExecStart=\nExecStart=/c\n  ; a comment\n", settings);
    EXPECT_EQ(settings.description, "") << "an empty assignment resets";
    EXPECT_EQ(settings.execStart, (std::vector<std::string>{"/c"}));
    EXPECT_EQ(settings.user, "u") << "what a drop-in does not assign stays";
    // Windows line ends and the blanks around a key and its value are dropped. Without an empty
    // ExecStart= the command is appended after /c, hence back() below. One blank before the
    // backslash, one in its place and two of indent give the four blanks expected.
    applyUnitFile("[Service]\r\nUser = spaced \r\nExecStart=/d \\\r\n  -x\r\n", settings);
    EXPECT_EQ(settings.user, "spaced");
    // The backslash becomes a blank; the blanks around it stay.
    EXPECT_EQ(settings.execStart.back(), "/d    -x");
}

// Only the first command counts, and its prefix characters are removed in any of the combinations
// listed. With "@" the second word is the program's argv[0] and is dropped too, so "@/usr/bin/a
// argv0 --flag value" becomes "/usr/bin/a --flag value"; a missing second word is accepted.
TEST(UnitFiles, CommandLines) {
    struct Case {
        std::vector<std::string> execStart;
        const char* commandLine;
    };
    const Case cases[] = {
        {{}, ""},
        {{"/usr/bin/a -x", "/usr/bin/b"}, "/usr/bin/a -x"},
        {{"-/usr/bin/a"}, "/usr/bin/a"},
        {{"!!/usr/bin/a --flag"}, "/usr/bin/a --flag"},
        {{"+:/usr/bin/a"}, "/usr/bin/a"},
        {{"@/usr/bin/a argv0 --flag value"}, "/usr/bin/a --flag value"},
        {{"-@/usr/bin/a argv0"}, "/usr/bin/a"},
        {{"@/usr/bin/a"}, "/usr/bin/a"},
    };
    for (const auto& c : cases) {
        // The failure message must not index an empty command list, which the first case has.
        EXPECT_EQ(commandLineOf(c.execStart), c.commandLine) << (c.execStart.empty() ? "" : c.execStart[0]);
    }
}

TEST(UnitFiles, Specifiers) {
    struct Case {
        const char* text;
        const char* unit;
        const char* expanded;
    };
    const Case cases[] = {
        {"Getty on %I", "getty@tty1.service", "Getty on tty1"},
        {"%i|%I", "systemd-fsck@dev-disk-by\\x2duuid-1234.service", "dev-disk-by\\x2duuid-1234|dev/disk/by-uuid/1234"},
        {"%n %N %p %P", "foo@bar.service", "foo@bar.service foo@bar foo foo"},
        {"%p", "plain.service", "plain"},
        {"100%% %H %i.", "plain.service", "100% %H ."},
        {"trailing %", "a.service", "trailing %"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expandUnitSpecifiers(c.text, c.unit), c.expanded) << c.text;
    }
}

} // namespace
} // namespace kestrune::sysinfo
