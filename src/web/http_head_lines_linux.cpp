#include "web/http_head_lines_linux.h"

#include <cctype>

#include "web/http_status_line.h"

namespace kestrune::web::http {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

long long contentLengthOf(std::string_view value) {
    value = trimmed(value);
    if (value.empty() || value.size() > 18) {
        return -1;
    }
    long long length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') {
            return -1;
        }
        length = length * 10 + (c - '0');
    }
    return length;
}

} // namespace

bool readHeadLine(ResponseHeadLines& head, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        head.statusCode = statusCodeOf(line);
        head.multiplexed = !line.starts_with("HTTP/1");
        head.contentLength = -1;
        head.location.clear();
        return false;
    }
    if (trimmed(line).empty()) {
        return true;
    }
    if (startsWithNoCase(line, "location:")) {
        head.location = std::string(trimmed(line.substr(9)));
    } else if (startsWithNoCase(line, "content-length:")) {
        head.contentLength = contentLengthOf(line.substr(15));
    }
    return false;
}

} // namespace kestrune::web::http
