// The operating system's name, installation date and the machine's domain
// on Linux, from os-release variants and resolver files.

#include <string>

#include <gtest/gtest.h>

#include "sysinfo/fixture_tree_linux.h"
#include "sysinfo/identity_linux.h"
#include "sysinfo/os_linux.h"
#include "sysinfo/os_release.h"
#include "sysinfo/resolver_files.h"

namespace kestrune::sysinfo {
namespace {

using testing_linux::utc;
using testing_linux::writeText;

std::string fixture(const char* name) {
    return kestrune::testing::readFile(kestrune::testing::sourcePath(std::string("tests/fixtures/os_release/") + name));
}

TEST(OsRelease, DisplayNameOfEachVariant) {
    struct Case {
        const char* file;
        const char* name;
    };
    // The "quoting" case keeps $HOME and the backticks as plain text: the format looks like shell,
    // but nothing is expanded.
    const Case cases[] = {
        {"debian-12", "Debian GNU/Linux 12 (bookworm)"},
        {"ubuntu-22.04", "Ubuntu 22.04.4 LTS"},
        {"fedora-40", "Fedora Linux 40 (Workstation Edition)"},
        {"alpine-3.19", "Alpine Linux v3.19"},
        {"arch", "Arch Linux"},
        {"name-and-version", "Minimal 1.0 (Test)"},
        {"quoting", "Say \"hi\" \\ $HOME `x` \\n"},
        {"broken", ""},
    };
    for (const auto& c : cases) {
        const std::string text = fixture(c.file);
        // Needed for the "broken" case above all, which expects an empty name and might also pass
        // if its fixture had not been read.
        ASSERT_FALSE(text.empty()) << c.file;
        EXPECT_EQ(osDisplayName(parseOsRelease(text)), c.name) << c.file;
    }
    const auto quoting = parseOsRelease(fixture("quoting"));
    // at() throws when the key is absent, so these lines check that the key was kept as well as
    // its value.
    EXPECT_EQ(quoting.at("NAME"), "Single $quoted");
    EXPECT_EQ(quoting.at("VERSION"), "unquoted with escapes");
    // A key with an empty value stays in the map; it is not treated as absent.
    EXPECT_EQ(parseOsRelease(fixture("fedora-40")).at("VERSION_CODENAME"), "");
    EXPECT_TRUE(parseOsRelease(fixture("broken")).empty());
}

// The steps build on each other in one directory: each adds or replaces a file and leaves the
// earlier ones, so the order must not change.
TEST(OsRelease, FileOfTheRoot) {
    const std::filesystem::path root = kestrune::testing::makeTempDir();
    auto name = osNameUnder(root);
    EXPECT_FALSE(name) << "neither file";

    writeText(root / "usr/lib/os-release", fixture("fedora-40"));
    name = osNameUnder(root);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(name.value(), "Fedora Linux 40 (Workstation Edition)") << "the vendor file where etc has none";

    writeText(root / "etc/os-release", fixture("alpine-3.19"));
    name = osNameUnder(root);
    ASSERT_TRUE(name) << name.error();
    EXPECT_EQ(name.value(), "Alpine Linux v3.19") << "etc wins";

    writeText(root / "etc/os-release", fixture("broken"));
    EXPECT_FALSE(osNameUnder(root)) << "an etc file that names nothing is not skipped for the vendor's";

    // The file has to go first, since a directory cannot be created over it. The vendor file is
    // still there with a good name, so a success here would mean that the unreadable etc entry had
    // been passed over.
    std::filesystem::remove(root / "etc/os-release");
    std::filesystem::create_directory(root / "etc/os-release");
    EXPECT_FALSE(osNameUnder(root)) << "present but unreadable";
}

// The two times are noon on 5 March 2024 and the last second of 2023, both in UTC. Zero, negative
// times and a failing converter all give an empty text.
TEST(OsInstallDate, DayMonthYear) {
    EXPECT_EQ(osInstallDateText(1709640000, utc), "05.03.2024");
    EXPECT_EQ(osInstallDateText(1704067199, utc), "31.12.2023");
    EXPECT_EQ(osInstallDateText(0, utc), "") << "a file system without birth times reports 0";
    EXPECT_EQ(osInstallDateText(-5, utc), "");
    EXPECT_EQ(osInstallDateText(1709640000, [](std::time_t) { return std::optional<std::tm>(); }), "");
}

TEST(Domain, FromHostsFile) {
    const char* hosts = "127.0.0.1\tlocalhost\n"
                        "# 10.0.0.9 web.comment.example web\n"
                        "127.0.1.1 web.corp.example.com. web   # the installer's line\n"
                        "10.0.0.2 db.other.example db\n"
                        "10.0.0.3 short alias\n";
    struct Case {
        const char* host;
        const char* domain;
    };
    const Case cases[] = {
        {"web", "corp.example.com"},
        {"WEB", "corp.example.com"},
        {"db", "other.example"},
        {"alias", ""},
        {"short", ""},
        {"missing", ""},
        {"localhost", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domainFromHosts(hosts, c.host), c.domain) << c.host;
    }
}

TEST(Domain, FromResolvConf) {
    struct Case {
        const char* text;
        const char* domain;
    };
    // Where both keywords occur, the later line wins, whichever it is. From a search list only the
    // first name counts, a trailing dot is dropped, and a lone dot leaves no domain.
    const Case cases[] = {
        {"nameserver 10.0.0.1\nsearch corp.example.com lab.example.com\n", "corp.example.com"},
        {"domain corp.example.com\nsearch other.example\n", "other.example"},
        {"search other.example\ndomain corp.example.com.\n", "corp.example.com"},
        {"; comment\n# search commented.example\nnameserver 10.0.0.1\n", ""},
        {"search\n", ""},
        {"search .\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domainFromResolvConf(c.text), c.domain) << c.text;
    }
}

// Sources are added from weakest to strongest while the weaker ones stay in place, so each changed
// answer proves the precedence.
TEST(Domain, HostNameThenHostsThenResolver) {
    const std::filesystem::path root = kestrune::testing::makeTempDir();
    EXPECT_EQ(domainInfoUnder(root, "web").domain, "") << "no files";
    writeText(root / "etc/resolv.conf", "search resolver.example\n");
    EXPECT_EQ(domainInfoUnder(root, "web").domain, "resolver.example");
    writeText(root / "etc/hosts", "127.0.1.1 web.hosts.example web\n");
    EXPECT_EQ(domainInfoUnder(root, "web").domain, "hosts.example");
    // A dotted host name answers by itself, although both files are present and name other
    // domains.
    EXPECT_EQ(domainInfoUnder(root, "web.own.example").domain, "own.example");
    // The workgroup stays empty even when a domain was found.
    EXPECT_EQ(domainInfoUnder(root, "web").workgroup, "");
}

} // namespace
} // namespace kestrune::sysinfo
