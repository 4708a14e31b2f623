/*
 * Pins down how typed values are read out of an assignment's JSON settings map. Each test asks a
 * reader for a key and expects a value when the JSON type fits and an empty result otherwise:
 * nullopt for text and numbers, a null pointer for lists. An absent key gets the same answer as
 * one of the wrong type, so callers have a single case to default.
 */
#include "check/settings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kestrune::check {
namespace {

using protocol::Json;

TEST(Settings, TextOnlyFromStringsAndNeverNormalised) {
    const Json config = {
        {"host", " Example.NET "},    {"empty", ""},          {"number", 5.0}, {"flag", true}, {"none", nullptr},
        {"list", Json::array({"a"})}, {"map", Json::object()}};
    EXPECT_EQ(textSetting(config, "host"), " Example.NET ");
    EXPECT_EQ(textSetting(config, "empty"), "");
    // Keys are matched case for case, so "HOST" does not find "host".
    for (const char* key : {"number", "flag", "none", "list", "map", "absent", "HOST"}) {
        EXPECT_EQ(textSetting(config, key), std::nullopt) << key;
    }
    EXPECT_EQ(textSetting(Json(), "host"), std::nullopt) << "an assignment without a settings map";
}

TEST(Settings, NumbersTruncateTowardZeroAndOnlyFromJsonNumbers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The value has to fit int64 after truncation. 2^63 (9223372036854775808) is one too large,
    // while -2^63 is exactly the minimum and passes; 9223372036854774784 is the largest double
    // below 2^63.
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {443.0, 443},
        {443.9, 443},
        {-443.9, -443},
        {0.5, 0},
        {-0.5, 0},
        {Json(std::int64_t{22}), 22},
        {"443", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
        {Json::array({1}), std::nullopt},
        {nan, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {1e300, std::nullopt},
        {9223372036854775808.0, std::nullopt},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {9223372036854774784.0, 9223372036854774784},
        {Json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numberSetting(Json{{"port", c.value}}, "port"), c.expected) << c.value.dump();
    }
    EXPECT_EQ(numberSetting(Json::object(), "port"), std::nullopt);
}

TEST(Settings, ListsOnlyFromArrays) {
    const Json config = {{"hosts", Json::array({"a", "b"})}, {"text", "a,b"}};
    ASSERT_NE(listSetting(config, "hosts"), nullptr);
    EXPECT_EQ(listSetting(config, "hosts")->size(), 2u);
    EXPECT_EQ(listSetting(config, "text"), nullptr);
    EXPECT_EQ(listSetting(config, "absent"), nullptr);
}

} // namespace
} // namespace kestrune::check
