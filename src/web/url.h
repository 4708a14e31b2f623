#pragma once

// The small part of URL handling the agent needs: splitting an absolute URL
// into its parts, and reading and writing form-encoded queries.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::web {

struct URLParts {
    std::string scheme; // lower case
    bool hasUserinfo = false;
    std::string host; // without brackets around an IPv6 literal
    std::string port; // as written; empty when absent
    std::string path; // raw, may be empty
    bool hasQuery = false;
    std::string rawQuery; // without '?'
    bool hasFragment = false;
    std::string fragment; // without '#'
    // Offset in the original text where the query (its '?') or, without a
    // query, the fragment or the end begins.
    std::size_t queryOffset = 0;
};

// Parses an absolute URL "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
// Empty for text that is not such a URL (no scheme, control characters or
// spaces, a bad port, an unclosed IPv6 bracket, a bad percent escape).
std::optional<URLParts> parseURL(std::string_view text);

// Form-encoded query values by name, names sorted.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// Splits "a=1&b=2"; pairs that do not decode (bad percent escapes, a ';')
// are left out. '+' stands for a space.
QueryValues parseQuery(std::string_view rawQuery);

// Names in sorted order, names and values percent-encoded with a space as '+'.
std::string encodeQuery(const QueryValues& values);

// Percent-encodes everything but letters, digits and "-_.~"; a space becomes '+'.
std::string queryEscape(std::string_view text);

} // namespace kestrune::web
