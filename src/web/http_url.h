#pragma once

// URL handling for the HTTP client, shared by both transports so that
// parsing, redirect resolution and error texts are the same on every target.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::web::http {

struct Url {
    std::string scheme;    // lower case; empty when the text has none
    std::string authority; // as written, userinfo included, empty without "//"
    std::string userinfo;  // as written, without the '@'
    std::string host;      // IPv6 literals without brackets
    int port = 0;          // as written, or the scheme's default (0 when unknown)
    std::string target;    // path and query as sent on the request line; never empty
    std::string text;      // the URL as given (or as resolved from a Location)

    bool secure() const { return scheme == "https"; }
    // The absolute URL a transport requests, fragment dropped.
    std::string wire() const { return scheme + "://" + authority + target; }
    // `text` with any password replaced by "***", for error messages.
    std::string display() const;
};

// Parses a URL. The error is the cause alone ("missing protocol scheme", ...).
// An unsupported scheme or a missing host is not a parse error: the request
// fails on them when it is sent, as it would with any other client.
base::Result<Url> parseUrl(std::string_view text);

// Resolves a Location header against the URL of the request it answered.
base::Result<Url> resolveReference(const Url& base, std::string_view reference);

// Go's %q for error texts: double quotes, with quotes, backslashes and
// control bytes escaped.
std::string quoted(std::string_view text);

} // namespace kestrune::web::http
