#pragma once

// A response head read line by line, as libcurl hands its lines over: what
// the HTTP client needs of it to decide whether the rest is worth reading.

#include <string>
#include <string_view>

namespace kestrune::web::http {

struct ResponseHeadLines {
    int statusCode = 0;
    bool multiplexed = false;     // HTTP/2: ending a stream keeps the connection
    long long contentLength = -1; // -1: not given, or not a plain decimal
    std::string location;
};

// Takes one line of a head (its line break included or not). A status line
// begins a new head, forgetting the fields of an interim one before it;
// Location and Content-Length are kept, any other field is skipped. True for
// the blank line that ends a head.
bool readHeadLine(ResponseHeadLines& head, std::string_view line);

} // namespace kestrune::web::http
