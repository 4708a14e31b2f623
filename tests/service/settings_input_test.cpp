// Settings handed to install on standard input, as the installer does, and
// on its command line.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "service/settings_input.h"

namespace kestrune::service {
namespace {

const std::set<std::string> kKnown{"AGENT_TOKEN", "BACKEND_WS_URL", "NO_PROXY"};

TEST(SettingsInput, LinesBecomeSettingsAndEmptyValuesAreNotGiven) {
    const auto settings = parseSettingLines("AGENT_TOKEN=a=b\"c\r\nBACKEND_WS_URL=\n\nNO_PROXY=x, y", kKnown);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(*settings, (std::map<std::string, std::string>{{"AGENT_TOKEN", "a=b\"c"}, {"NO_PROXY", "x, y"}}));
    EXPECT_TRUE(parseSettingLines("", kKnown)->empty());
}

TEST(SettingsInput, MalformedInputIsRefusedWithoutItsValue) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"AGENT_TOKEN secret", "settings line 1 is not NAME=value"},
        {"AGENT_TOKEN=one\nLD_PRELOAD=/tmp/x.so", "settings line 2: unknown setting LD_PRELOAD"},
        {"AGENT_TOKEN=one\nAGENT_TOKEN=two", "setting AGENT_TOKEN given twice"},
        {"agent_token=one", "settings line 1: unknown setting agent_token"},
    };
    for (const auto& c : cases) {
        const auto settings = parseSettingLines(c.text, kKnown);
        ASSERT_FALSE(settings) << c.text;
        EXPECT_EQ(settings.error(), c.error);
    }
}

TEST(InstallOptions, OptionsGiveTheirValuesAndFlags) {
    const std::vector<std::string_view> args{"--token=a=b", "--snmp-community=", "--test",
                                             "--https-proxy=http://p:3128", "--settings-from-stdin"};
    const auto options = parseInstallOptions(args);
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->given,
              (std::map<std::string, std::string>{{"AGENT_TOKEN", "a=b"}, {"HTTPS_PROXY", "http://p:3128"}}));
    EXPECT_TRUE(options->testFirst);
    EXPECT_TRUE(options->settingsFromStdin);
    EXPECT_FALSE(parseInstallOptions({})->testFirst);
}

TEST(InstallOptions, UnknownAndRepeatedOptionsAreRefusedWithoutTheirValue) {
    struct Case {
        std::vector<std::string_view> args;
        std::string error;
    } cases[] = {
        {{"--tokn=secret"}, "unknown option --tokn (see kestrune-agent help)"},
        {{"--test", "0123456789abcdef"}, "argument 2 is not an option (see kestrune-agent help)"},
        {{"--token=one", "--url=wss://b:1", "--token=two"}, "option --token given twice"},
        {{"--http-proxy=", "--http-proxy=http://p:1"}, "option --http-proxy given twice"},
    };
    for (const auto& c : cases) {
        const auto options = parseInstallOptions(c.args);
        ASSERT_FALSE(options) << c.error;
        EXPECT_EQ(options.error(), c.error);
    }
}

} // namespace
} // namespace kestrune::service
