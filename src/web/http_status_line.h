#pragma once

// The status line that opens an HTTP response head, as the transports that
// read the head themselves see it.

#include <string_view>

namespace kestrune::web::http {

// "HTTP/1.1 302 Found" or "HTTP/2 200": the three digits after the first
// blank as a number, or 0 when they are not three digits.
int statusCodeOf(std::string_view line);

} // namespace kestrune::web::http
