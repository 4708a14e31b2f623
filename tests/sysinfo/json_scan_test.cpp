#include "sysinfo/json_scan.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrune::sysinfo {
namespace {

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> objects;
};

TEST(SplitJSONArray, FindsTheOutermostBraces) {
    const std::vector<SplitCase> cases = {
        {"two objects", R"([{"a":1},{"b":2}])", {R"({"a":1})", R"({"b":2})"}},
        {"surrounding white space", " \r\n [ {\"a\":1} ]\r\n", {R"({"a":1})"}},
        {"nested object stays inside", R"([{"a":{"b":{}}},{"c":3}])", {R"({"a":{"b":{}}})", R"({"c":3})"}},
        {"empty array", "[]", {}},
        {"lone bracket", "[", {}},
        {"empty text", "  \n", {}},
        {"bare object is not an array", R"({"a":1})", {}},
        {"missing closing bracket", R"([{"a":1})", {R"({"a":1})"}},
        // Braces inside quoted names are counted like any others.
        // A "}" in a name closes the object there, and the object's own "}"
        // then drives the depth below zero, so no later object is found.
        {"closing brace inside a name",
         R"([{"FriendlyName":"a}b","Size":1},{"FriendlyName":"c"}])",
         {R"({"FriendlyName":"a})"}},
        // A "{" in a name leaves the depth one too high: nothing closes.
        {"opening brace inside a name", R"([{"FriendlyName":"a{b","Size":1},{"FriendlyName":"c"}])", {}},
        {"balanced braces inside a name",
         R"([{"FriendlyName":"a{b}c"},{"FriendlyName":"d"}])",
         {R"({"FriendlyName":"a{b}c"})", R"({"FriendlyName":"d"})"}},
        {"too many closing braces hide every later object", R"([{"a":1}},{"b":2}])", {R"({"a":1})"}},
        {"multi-byte names pass through", "[{\"n\":\"Disque \xC3\xA9tendu\"}]", {"{\"n\":\"Disque \xC3\xA9tendu\"}"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitJSONArray(c.text), c.objects) << c.name;
    }
}

TEST(GetJSONStringField, ReadsTheFirstQuotedValue) {
    struct Case {
        const char* name;
        std::string object;
        std::string member;
        std::string value;
    };
    // The search is for the quoted name directly followed by a colon, at any nesting depth. The
    // value then runs to the next quote character, and escapes are not decoded: "Disk \"A\" 1"
    // ends after the first backslash. An empty result can therefore mean missing, not a string,
    // unterminated or really empty.
    const std::vector<Case> cases = {
        {"plain", R"({"FriendlyName":"Samsung SSD 970","MediaType":"SSD"})", "FriendlyName", "Samsung SSD 970"},
        {"white space before the value", "{\"MediaType\":  \"HDD\" }", "MediaType", "HDD"},
        {"number", R"({"MediaType":4})", "MediaType", ""},
        {"null", R"({"MediaType":null})", "MediaType", ""},
        {"missing", R"({"Size":1})", "MediaType", ""},
        {"space before the colon is not the needle", R"({"MediaType" : "HDD"})", "MediaType", ""},
        {"escaped quote cuts the value", R"({"FriendlyName":"Disk \"A\" 1"})", "FriendlyName", "Disk \\"},
        {"unterminated", R"({"FriendlyName":"abc)", "FriendlyName", ""},
        {"empty string", R"({"FriendlyName":""})", "FriendlyName", ""},
        {"first occurrence wins, nested included", R"({"x":{"Name":"inner"},"Name":"outer"})", "Name", "inner"},
        {"name is case-sensitive", R"({"friendlyname":"a"})", "FriendlyName", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getJSONStringField(c.object, c.member), c.value) << c.name;
    }
}

TEST(GetJSONInt64Field, ReadsTheLeadingDigits) {
    struct Case {
        const char* name;
        std::string object;
        std::int64_t value;
    };
    // Digits are read from the first character after white space, so a minus sign or a quote there
    // gives 0. The run ends at the first other character, which turns 3e9 into 3. Values above
    // 9223372036854775807 stop at that limit instead of wrapping around.
    const std::vector<Case> cases = {
        {"plain", R"({"Size":512110190592})", 512110190592},
        {"white space", "{\"Size\": \r\n 42}", 42},
        {"negative", R"({"Size":-5})", 0},
        {"quoted", R"({"Size":"512"})", 0},
        {"null", R"({"Size":null})", 0},
        {"missing", R"({"Other":1})", 0},
        {"fraction ends the run", R"({"Size":12.5})", 12},
        {"exponent ends the run", R"({"Size":3e9})", 3},
        {"largest value", R"({"Size":9223372036854775807})", 9223372036854775807},
        {"one above the largest", R"({"Size":9223372036854775808})", 9223372036854775807},
        {"far above the largest", R"({"Size":123456789012345678901234567890})", 9223372036854775807},
        {"leading zeros", R"({"Size":0007})", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getJSONInt64Field(c.object, "Size"), c.value) << c.name;
    }
}

} // namespace
} // namespace kestrune::sysinfo
