// Applications from the package databases of a Linux machine, read from a
// copy of tests/fixtures/linux_packages.

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "sysinfo/app_bundles.h"
#include "sysinfo/apps_linux.h"
#include "sysinfo/dpkg_status.h"
#include "sysinfo/package_list.h"
#include "sysinfo/rpm_query.h"
#include "sysinfo/fixture_tree_linux.h"

namespace kestrune::sysinfo {
namespace {

using testing_linux::copyFixtureTree;
using testing_linux::setModificationTime;
using testing_linux::utc;
using testing_linux::writeText;

// 2024-03-05 12:00:00 UTC and 2023-11-30 12:00:00 UTC.
constexpr std::int64_t kMarch5 = 1709640000;
constexpr std::int64_t kNov30 = 1701345600;

// Packages come back in the order of the status file, one per architecture, so libc6 appears
// twice. Versions stay whole, with epoch and Debian revision, as in "2:4.1-3".
TEST(DpkgStatus, InstalledPackagesOnly) {
    const auto root = copyFixtureTree("linux_packages");
    const auto packages = parseDpkgStatus(kestrune::testing::readFile((root / "var/lib/dpkg/status").string()));
    // Joining the fields into one string lets a single comparison cover content, order and count.
    std::vector<std::string> listed;
    for (const auto& p : packages) {
        listed.push_back(p.name + "/" + p.architecture + "/" + p.version);
    }
    // Removed (config-files), half-installed and nameless paragraphs are not
    // installed software; a package waiting for a trigger is.
    EXPECT_EQ(listed, (std::vector<std::string>{"adduser/all/3.134", "bash/amd64/5.2.15-2+b8",
                                                "libc6/amd64/2.36-9+deb12u14", "libc6/i386/2.36-9+deb12u14",
                                                "trigger-wait/amd64/2:4.1-3", "lower-case-fields/all/0.9"}));
    EXPECT_EQ(packages[0].maintainer, "Debian Adduser Developers <adduser@packages.debian.org>");
}

TEST(DpkgStatus, LineEndingsAndTruncation) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<std::string> packages;
    };
    const Case cases[] = {
        {"CRLF lines",
         "Package: a\r\nStatus: install ok installed\r\nVersion: 1\r\n\r\nPackage: b\r\n"
         "Status: install ok installed\r\n",
         {"a", "b"}},
        {"no final newline", "Package: a\nStatus: install ok installed", {"a"}},
        {"blank line of spaces separates",
         "Package: a\nStatus: install ok installed\n  \nPackage: b\n"
         "Status: install ok installed\n",
         {"a", "b"}},
        {"status cut short", "Package: a\nStatus: install ok\n", {}},
        {"empty", "", {}},
        {"binary garbage", "\x01\x02:\x03\n\n\xff\xfe", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& p : parseDpkgStatus(c.text)) {
            names.push_back(p.name);
        }
        EXPECT_EQ(names, c.packages) << c.name;
    }
}

// The install date is the modification time of the package's file list under var/lib/dpkg/info,
// which is named either by package alone (bash.list) or by package and architecture
// (libc6:amd64.list).
TEST(DpkgPackages, DatedByTheirFileLists) {
    const auto root = copyFixtureTree("linux_packages");
    const auto info = root / "var/lib/dpkg/info";
    setModificationTime(info / "adduser.list", kNov30);
    setModificationTime(info / "bash.list", kMarch5);
    // Each libc6 list gets its own time, a minute off the others, so a date taken from the wrong
    // architecture's list would show.
    setModificationTime(info / "libc6:amd64.list", kMarch5 + 60);
    setModificationTime(info / "libc6:i386.list", kNov30 + 60);
    // A stray unqualified list must not date the qualified packages.
    writeText(info / "libc6.list", "");
    // If this list were used, the libc6 dates below would come out as 1.
    setModificationTime(info / "libc6.list", 1);

    auto packages = dpkgPackages(root);
    ASSERT_TRUE(packages) << packages.error();
    std::map<std::string, std::int64_t> dates;
    for (const auto& p : packages.value()) {
        // The key needs the architecture, or the two libc6 entries would overwrite each other.
        dates[p.name + ":" + p.architecture] = p.installedAt;
    }
    EXPECT_EQ(dates["adduser:all"], kNov30);
    EXPECT_EQ(dates["bash:amd64"], kMarch5);
    EXPECT_EQ(dates["libc6:amd64"], kMarch5 + 60);
    EXPECT_EQ(dates["libc6:i386"], kNov30 + 60);
    // No time was set for this package's list, so the test can only ask that some date was found.
    EXPECT_GT(dates["trigger-wait:amd64"], 0);

    // A package whose list is gone is still listed, undated.
    std::filesystem::remove(info / "bash.list");
    packages = dpkgPackages(root);
    ASSERT_TRUE(packages);
    // Index 1 is bash because the order of the status file is kept; 0 is the value for an unknown
    // date.
    EXPECT_EQ(packages.value()[1].name, "bash");
    EXPECT_EQ(packages.value()[1].installedAt, 0);
}

// An absent status file is a success with an empty list, while one that is there but cannot be
// read is an error naming its path. Callers can thus tell a machine without dpkg from a broken
// database.
TEST(DpkgPackages, MissingAndUnreadableDatabase) {
    const auto root = copyFixtureTree("linux_packages");
    std::filesystem::remove(root / "var/lib/dpkg/status");
    auto packages = dpkgPackages(root);
    ASSERT_TRUE(packages) << "no dpkg: not a failure";
    EXPECT_TRUE(packages.value().empty());

    // A status that exists but cannot be read is a failure (a folder in its
    // place fails for root too, which a permission would not).
    std::filesystem::create_directory(root / "var/lib/dpkg/status");
    packages = dpkgPackages(root);
    ASSERT_FALSE(packages);
    EXPECT_NE(packages.error().find("var/lib/dpkg/status"), std::string::npos) << packages.error();
}

TEST(PackageList, ArchitectureOnlyWhereANameRepeats) {
    const std::vector<InstalledPackage> packages = {
        {"libc6", "2.36", "GNU Libc Maintainers", "amd64", kMarch5},
        {"bash", "5.2", "Matthias Klose", "amd64", kNov30},
        {"libc6", "2.36", "GNU Libc Maintainers", "i386", 0},
    };
    // Names are counted within the list passed in: libc6 occurs twice, so both entries get the
    // separator and architecture, while bash keeps its bare name. Dates become YYYYMMDD through
    // the conversion passed as the last argument, and an installedAt of 0 gives an empty date
    // instead of 19700101.
    const auto apps = applicationsFromPackages(packages, ':', utc);
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].Name, "libc6:amd64");
    EXPECT_EQ(apps[1].Name, "bash");
    EXPECT_EQ(apps[2].Name, "libc6:i386");
    EXPECT_EQ(apps[0].InstallDate, "20240305");
    EXPECT_EQ(apps[1].InstallDate, "20231130");
    EXPECT_EQ(apps[2].InstallDate, "") << "undated";
    EXPECT_EQ(apps[1].Publisher, "Matthias Klose");
    EXPECT_EQ(apps[1].InstallLocation, "");
    // The separator is the caller's choice, here a dot in the manner of rpm's name.arch.
    EXPECT_EQ(applicationsFromPackages({packages[0], packages[2]}, '.', utc)[1].Name, "libc6.i386");
}

TEST(RpmQuery, FieldsOfEachLine) {
    const std::string output = "bash\t(none)\t5.2.26\t1.fc40\tx86_64\tFedora Project\t1714478400\n"
                               "gpg-pubkey\t(none)\ta15b79cc\t63d04c2c\t(none)\t(none)\t1714478400\n"
                               "NetworkManager\t1\t1.46.0\t1.fc40\tx86_64\tFedora Project\t1714478460\r\n"
                               "local-build\t0\t0.1\t(none)\tnoarch\t(none)\tnot-a-time\n"
                               "short\tline\n"
                               "glibc\t(none)\t2.39\t4.fc40\ti686\tFedora Project\t1714478400";
    const auto packages = parseRpmQuery(output);
    ASSERT_EQ(packages.size(), 4u);
    EXPECT_EQ(packages[0].name, "bash");
    EXPECT_EQ(packages[0].version, "5.2.26-1.fc40");
    EXPECT_EQ(packages[0].publisher, "Fedora Project");
    EXPECT_EQ(packages[0].installedAt, 1714478400);
    EXPECT_EQ(packages[1].version, "1:1.46.0-1.fc40") << "an epoch stands before the version";
    EXPECT_EQ(packages[1].installedAt, 1714478460);
    EXPECT_EQ(packages[2].version, "0.1") << "epoch 0 and no release";
    EXPECT_EQ(packages[2].publisher, "");
    EXPECT_EQ(packages[2].installedAt, 0);
    EXPECT_EQ(packages[3].architecture, "i686") << "last line without a newline";
}

TEST(AppBundles, AppStreamAndSnapYaml) {
    struct Case {
        const char* name;
        BundleInfo info;
        BundleInfo expected;
    };
    const Case cases[] = {
        {"developer_name, newest release first",
         parseAppStream("<component><developer_name>A &amp; B</developer_name><releases>"
                        "<release version=\"2.1\" date=\"x\"/><release version=\"2.0\"/></releases></component>"),
         {"2.1", "A & B"}},
        {"developer element, version after other attributes",
         parseAppStream("<component><name>App</name><developer id=\"x\"><name>Dev Co</name></developer>"
                        "<releases><release date='2024' version='3.0'></release></releases></component>"),
         {"3.0", "Dev Co"}},
        {"releases element is not a release",
         parseAppStream("<releases type=\"external\"/><release_notes version=\"9\"/>"),
         {"", ""}},
        {"no metadata", parseAppStream(""), {"", ""}},
        {"snap quoted", parseSnapYaml("name: x\nversion: '1.0'\n"), {"1.0", ""}},
        {"snap double-quoted", parseSnapYaml("version: \"2\"\n"), {"2", ""}},
        {"snap nested version is not the snap's",
         parseSnapYaml("name: x\napps:\n  a:\n    version: 9\nversion: 3.1\n"),
         {"3.1", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.info.version, c.expected.version) << c.name;
        EXPECT_EQ(c.info.publisher, c.expected.publisher) << c.name;
    }
}

TEST(BundlePackages, FlatpakAndSnapTrees) {
    const auto root = copyFixtureTree("linux_packages");
    // A flatpak is dated by the "active" entry of its deployed branch, a snap by its "current"
    // entry.
    setModificationTime(root / "var/lib/flatpak/app/org.gnome.Calculator/x86_64/stable/active", kMarch5);
    setModificationTime(root / "snap/hello-world/current", kNov30);

    const auto flatpaks = flatpakPackages(root);
    ASSERT_EQ(flatpaks.size(), 2u) << "the application without a deployment is left out";
    // The expected order is by name. std::filesystem promises no order when it walks a directory,
    // so the results must not depend on that.
    EXPECT_EQ(flatpaks[0].name, "org.example.Tools");
    EXPECT_EQ(flatpaks[0].version, "2.0~beta1");
    EXPECT_EQ(flatpaks[0].publisher, "Example & Sons");
    EXPECT_EQ(flatpaks[1].name, "org.gnome.Calculator");
    EXPECT_EQ(flatpaks[1].version, "46.1");
    EXPECT_EQ(flatpaks[1].publisher, "The GNOME Project");
    EXPECT_EQ(flatpaks[1].installedAt, kMarch5);

    const auto snaps = snapPackages(root);
    ASSERT_EQ(snaps.size(), 2u) << "neither the unmounted snap nor snap/bin";
    EXPECT_EQ(snaps[0].name, "core22");
    EXPECT_EQ(snaps[0].version, "20240408");
    EXPECT_EQ(snaps[1].name, "hello-world");
    EXPECT_EQ(snaps[1].version, "6.4");
    EXPECT_EQ(snaps[1].installedAt, kNov30);

    const auto empty = copyFixtureTree("linux_packages");
    std::filesystem::remove_all(empty / "var/lib/flatpak");
    std::filesystem::remove_all(empty / "snap");
    // Both functions return plain vectors with no error to carry, so a missing folder simply means
    // no packages.
    EXPECT_TRUE(flatpakPackages(empty).empty());
    EXPECT_TRUE(snapPackages(empty).empty());
}

// Collects the lines logged while the object lives, so it has to be created before the call under
// test. The callback holds this object's address; the object must therefore stay where it was
// built.
class LogLines {
public:
    LogLines() : capture_([this](std::string_view line) { lines_.emplace_back(line); }) {}
    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;
    // Declared after lines_ on purpose of order: members are built from top to bottom and
    // destroyed in reverse, so the vector exists for as long as the capture can append to it.
    base::LogCapture capture_;
};

std::vector<std::string> namesOf(const std::vector<protocol::SystemReportApp>& apps) {
    std::vector<std::string> names;
    for (const auto& app : apps) {
        names.push_back(app.Name);
    }
    return names;
}

TEST(ApplicationsUnder, EverySourceEachNameOnce) {
    const auto root = copyFixtureTree("linux_packages");
    auto rpm = [] {
        return base::Result<std::vector<InstalledPackage>>(std::vector<InstalledPackage>{
            {"bash", "5.2.26-1.fc40", "Fedora Project", "x86_64", 0},
            {"htop", "3.3.0-1.fc40", "Fedora Project", "x86_64", 0},
        });
    };
    LogLines log;
    auto apps = applicationsUnder(root, rpm);
    ASSERT_TRUE(apps) << apps.error();
    EXPECT_EQ(
        namesOf(apps.value()),
        (std::vector<std::string>{"adduser", "bash", "libc6:amd64", "libc6:i386", "trigger-wait", "lower-case-fields",
                                  "htop", "org.example.Tools", "org.gnome.Calculator", "core22", "hello-world"}));
    EXPECT_EQ(apps.value()[1].Publisher, "Matthias Klose <doko@debian.org>") << "the first source's bash wins";
    EXPECT_TRUE(log.lines().empty());
}

TEST(ApplicationsUnder, AFailingSourceIsLoggedAndTheOthersCount) {
    const auto root = copyFixtureTree("linux_packages");
    std::filesystem::remove(root / "var/lib/dpkg/status");
    // A folder in place of the file makes the dpkg read fail, so both package databases fail and
    // only the bundles are left.
    std::filesystem::create_directory(root / "var/lib/dpkg/status");
    auto rpm = [] { return base::Result<std::vector<InstalledPackage>>(base::Error{"rpm: exit status 1"}); };
    LogLines log;
    auto apps = applicationsUnder(root, rpm);
    ASSERT_TRUE(apps) << apps.error();
    EXPECT_EQ(namesOf(apps.value()),
              (std::vector<std::string>{"org.example.Tools", "org.gnome.Calculator", "core22", "hello-world"}));
    // One line for each failed source, in source order, with the source's error text after a
    // common prefix.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find("sysinfo: applications: read "), std::string::npos) << log.lines()[0];
    EXPECT_NE(log.lines()[1].find("sysinfo: applications: rpm: exit status 1"), std::string::npos);
}

// Removing var takes away both the dpkg database and the flatpak tree, and the rpm query succeeds
// with no packages. An empty total is an error even though no source failed; the empty log is what
// tells this case from real read failures.
TEST(ApplicationsUnder, NothingInstalledIsAnError) {
    const auto root = copyFixtureTree("linux_packages");
    std::filesystem::remove_all(root / "var");
    std::filesystem::remove_all(root / "snap");
    auto rpm = [] { return base::Result<std::vector<InstalledPackage>>(std::vector<InstalledPackage>{}); };
    LogLines log;
    EXPECT_FALSE(applicationsUnder(root, rpm)) << "written as null, like a failed read";
    EXPECT_TRUE(log.lines().empty()) << "a machine without those databases is not a failure";
}

} // namespace
} // namespace kestrune::sysinfo
