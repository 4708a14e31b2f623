/*
 * Tests how the user name, the interactive user and the domain are chosen, with the environment,
 * the sessions and the join data supplied by the test. userNameFrom gets two callbacks, one for
 * variables and one for the logged-on user, and the test also records whether the second was
 * called. interactiveUserFrom picks a name from a session list, and domainInfoFrom weighs the join
 * result against the DNS domain.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysinfo/collectors.h"

namespace kestrune::sysinfo {
namespace {

TEST(UserName, FromTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Env env;
        std::string interactive;
        std::string expected;
        // States whether the session callback may run. It is expected for a machine account, a
        // name ending in $, but not for an unset or empty USERNAME, which gives an empty result
        // even with someone logged on.
        bool asksSessions;
    } cases[] = {
        {"machine account, someone at the console",
         {{"USERNAME", "HOST1$"}, {"USERDOMAIN", "CORP"}},
         "alice",
         "alice",
         true},
        {"machine account, nobody logged on", {{"USERNAME", "HOST1$"}, {"USERDOMAIN", "CORP"}}, "", "", true},
        {"domain equal to the computer name",
         {{"USERNAME", "bob"}, {"USERDOMAIN", "HOST1"}, {"COMPUTERNAME", "HOST1"}},
         "x",
         "bob",
         false},
        {"a domain that differs",
         {{"USERNAME", "bob"}, {"USERDOMAIN", "CORP"}, {"COMPUTERNAME", "HOST1"}},
         "x",
         "CORP\\bob",
         false},
        {"the computer name in other letter case",
         {{"USERNAME", "bob"}, {"USERDOMAIN", "host1"}, {"COMPUTERNAME", "HOST1"}},
         "x",
         "host1\\bob",
         false},
        {"no domain", {{"USERNAME", "bob"}, {"COMPUTERNAME", "HOST1"}}, "x", "bob", false},
        {"no computer name", {{"USERNAME", "bob"}, {"USERDOMAIN", "CORP"}}, "x", "CORP\\bob", false},
        {"USERNAME unset, someone logged on", {{"USERDOMAIN", "CORP"}, {"COMPUTERNAME", "HOST1"}}, "alice", "", false},
        {"USERNAME empty", {{"USERNAME", ""}, {"USERDOMAIN", "CORP"}}, "alice", "", false},
    };
    for (const auto& c : cases) {
        bool asked = false;
        const std::string got = userNameFrom(
            [&](std::string_view name) {
                auto it = c.env.find(std::string(name));
                // An unset variable reads as an empty string, so userNameFrom cannot tell unset
                // from empty.
                return it == c.env.end() ? std::string() : it->second;
            },
            [&] {
                asked = true;
                return c.interactive;
            });
        EXPECT_EQ(got, c.expected) << c.name;
        EXPECT_EQ(asked, c.asksSessions) << c.name;
    }
}

TEST(InteractiveUser, FirstActiveOrConnectedSessionWithAPersonsName) {
    const std::map<unsigned long, std::optional<std::string>> users{
        {0, "SYSTEM$"}, {1, "carol"}, {2, "HOST1$"}, {3, "dave"}, {4, std::nullopt}, {5, ""}, {6, "erin"}};
    auto query = [&](unsigned long id) { return users.at(id); };
    struct Case {
        const char* name;
        // An entry is a session id and its state. In these cases states 0 and 1 qualify, while 4
        // and 6 are passed over. List order decides between qualifying sessions: {6, 1} before {3,
        // 0} gives erin, not dave. A session whose name is missing, empty or ends in $ is skipped
        // and the search goes on.
        std::vector<SessionEntry> sessions;
        std::string expected;
    } cases[] = {
        {"disconnected session before an active one", {{1, 4}, {3, 0}}, "dave"},
        {"connected counts", {{6, 1}, {3, 0}}, "erin"},
        {"machine account passed over", {{2, 0}, {6, 0}}, "erin"},
        {"failed query and empty name passed over", {{4, 0}, {5, 0}, {1, 0}}, "carol"},
        {"listen and idle sessions passed over", {{1, 6}, {3, 4}}, ""},
        {"no sessions", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interactiveUserFrom(c.sessions, query), c.expected) << c.name;
    }
}

TEST(DomainInfo, JoinStatusAndDnsDomain) {
    struct Case {
        const char* name;
        // No value means the lookup failed. Status 3 is a domain member, whose join name CORP wins
        // over corp.example; 1 and 2 give a workgroup, and the DNS name, if there is one, fills
        // the domain. With status 0 and no DNS name, both results stay empty.
        std::optional<JoinInformation> join;
        std::optional<std::string> dns;
        std::string domain;
        std::string workgroup;
    } cases[] = {
        {"workgroup without a DNS domain", JoinInformation{"WORKGROUP", 2}, std::string(), "", "WORKGROUP"},
        {"workgroup with a DNS domain", JoinInformation{"WORKGROUP", 2}, std::string("lab.example"), "lab.example",
         "WORKGROUP"},
        {"unjoined counts as a workgroup", JoinInformation{"WORKGROUP", 1}, std::nullopt, "", "WORKGROUP"},
        {"domain member keeps the join name", JoinInformation{"CORP", 3}, std::string("corp.example"), "CORP", ""},
        {"unknown status gives neither", JoinInformation{"X", 0}, std::nullopt, "", ""},
        {"join failed, DNS domain given", std::nullopt, std::string("lab.example"), "lab.example", ""},
        {"nothing known", std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        const DomainInfo info = domainInfoFrom(c.join, c.dns);
        EXPECT_EQ(info.domain, c.domain) << c.name;
        EXPECT_EQ(info.workgroup, c.workgroup) << c.name;
    }
}

} // namespace
} // namespace kestrune::sysinfo
