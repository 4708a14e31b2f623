// The agent's readers of addresses and URLs, on arbitrary text. The first
// byte picks one; the rest is its input. Besides "no crash, no sanitizer
// report" each checks what must hold for every input:
//  0 parseUrl: the URL a transport would request parses back to itself;
//  1 resolveReference (base, a newline, then the Location): a reference
//    without a scheme or "//" never leaves the base's host, and dot
//    segments never survive into the path;
//  2 parseURL: the parts lie where the text says they are;
//  3 parseQuery / encodeQuery / queryEscape: encoding what was parsed reads
//    back the same values, and an escaped text unescapes to itself;
//  4 splitHostPort / the dial target: a split joins and splits to itself,
//    and a port that passes is a real one;
//  5 the IP-echo answer: trimming is idempotent and leaves no space at the
//    ends, and the address check agrees with the system's inet_pton;
//  6 statusCodeOf: a code read is the three digits after the first blank,
//    and any code written into a status line in front of the input is read
//    back.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf.h"
#include "web/http_status_line.h"
#include "web/http_url.h"
#include "net/dial.h"
#include "net/dial_os.h"
#include "web/url.h"
#include "session/host_identity.h"

namespace {

namespace http = kestrune::web::http;
namespace web = kestrune::web;
namespace net = kestrune::net;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fputs(what, stderr);
        std::fputc('\n', stderr);
        __builtin_trap();
    }
}

void sameUrl(const http::Url& a, const http::Url& b, const char* what) {
    check(a.scheme == b.scheme && a.authority == b.authority && a.userinfo == b.userinfo && a.host == b.host &&
              a.port == b.port && a.target == b.target,
          what);
}

void checkParsedUrl(const http::Url& url) {
    check(url.target.starts_with('/'), "target does not begin with a slash");
    check(url.port >= 0 && url.port <= 65535, "port out of range");
    for (const unsigned char c : url.target) {
        check(c > 0x20 && c < 0x7f, "unescaped byte on the request line");
    }
    check(url.target.find('#') == std::string::npos, "fragment kept in the target");
    check(url.authority.find_first_of("/?#") == std::string::npos, "authority runs into the path");
    if (!url.scheme.empty()) {
        const auto again = http::parseUrl(url.wire());
        check(again.ok(), "wire form does not parse");
        sameUrl(*again, url, "wire form parses to another URL");
        check(again->wire() == url.wire(), "wire form not stable");
    }
    // A password never shows in what errors print (checked where the
    // userinfo text occurs once and holds no '*', so neither the path nor
    // the mask can spell it again).
    const auto colon = url.userinfo.find(':');
    const auto at = url.text.find(url.userinfo);
    if (colon != std::string::npos && colon + 1 < url.userinfo.size() && at != std::string::npos &&
        url.text.find(url.userinfo, at + 1) == std::string::npos && url.userinfo.find('*') == std::string::npos) {
        check(url.display().find(url.userinfo) == std::string::npos, "password shown");
    }
}

void fuzzParseUrl(std::string_view text) {
    const auto url = http::parseUrl(text);
    if (url) {
        checkParsedUrl(*url);
        check(url->text == text, "text not kept");
    }
}

bool hasDotSegment(std::string_view path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::string_view segment = path.substr(pos, slash == std::string_view::npos ? path.npos : slash - pos);
        if (segment == "." || segment == "..") {
            return true;
        }
        if (slash == std::string_view::npos) {
            break;
        }
        pos = slash + 1;
    }
    return false;
}

void fuzzResolveReference(std::string_view input) {
    const auto newline = input.find('\n');
    if (newline == std::string_view::npos) {
        return;
    }
    const auto base = http::parseUrl(input.substr(0, newline));
    if (!base) {
        return;
    }
    const std::string_view reference = input.substr(newline + 1);
    const auto resolved = http::resolveReference(*base, reference);
    if (!resolved) {
        return;
    }
    checkParsedUrl(*resolved);
    const bool hasScheme = http::parseUrl(reference).ok() && !http::parseUrl(reference)->scheme.empty();
    if (hasScheme || reference.starts_with("//")) {
        return;
    }
    check(resolved->scheme == base->scheme, "relative reference changed the scheme");
    check(resolved->authority == base->authority && resolved->host == base->host && resolved->port == base->port,
          "relative reference changed the host");
    const std::string_view ref = reference.substr(0, reference.find('#'));
    if (!ref.empty() && !ref.starts_with('?')) {
        const std::string_view path = std::string_view(resolved->target).substr(0, resolved->target.find('?'));
        check(!hasDotSegment(path), "dot segment left in a resolved path");
    }
}

void fuzzParseURL(std::string_view text) {
    const auto parts = web::parseURL(text);
    if (!parts) {
        return;
    }
    check(!parts->scheme.empty(), "no scheme");
    for (const char c : parts->scheme) {
        check(!(c >= 'A' && c <= 'Z'), "scheme not lower case");
    }
    check(parts->port.size() <= 5 && parts->port.find_first_not_of("0123456789") == std::string::npos, "bad port");
    check(parts->queryOffset <= text.size(), "query offset past the end");
    if (parts->hasQuery) {
        check(text[parts->queryOffset] == '?', "query offset not at the '?'");
        check(text.substr(parts->queryOffset + 1, parts->rawQuery.size()) == parts->rawQuery, "query not where it is");
    } else if (parts->hasFragment) {
        check(text[parts->queryOffset] == '#', "offset not at the '#'");
    } else {
        check(parts->queryOffset == text.size(), "offset not at the end");
    }
    check(text.substr(parts->queryOffset - parts->path.size(), parts->path.size()) == parts->path,
          "path not before the query");
    if (parts->hasFragment) {
        check(text.ends_with("#" + parts->fragment), "fragment not at the end");
    }
    check(parts->rawQuery.find('#') == std::string::npos, "fragment in the query");
    check(parts->path.find_first_of("?#") == std::string::npos, "query or fragment in the path");
}

void fuzzQuery(std::string_view text) {
    const web::QueryValues values = web::parseQuery(text);
    const std::string encoded = web::encodeQuery(values);
    check(encoded.find_first_of(" ;#") == std::string::npos, "encoded query holds a raw separator");
    check(web::parseQuery(encoded) == values, "encoded query reads back differently");
    check(web::encodeQuery(web::parseQuery(encoded)) == encoded, "encoding not stable");

    const std::string escaped = web::queryEscape(text);
    for (const unsigned char c : escaped) {
        check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' ||
                  c == '.' || c == '~' || c == '+' || c == '%',
              "escaped text holds a byte that needs escaping");
    }
    const auto back = web::parseQuery("k=" + escaped);
    check(back.size() == 1 && back.begin()->second == std::vector<std::string>{std::string(text)},
          "escaped text does not unescape to itself");
}

void fuzzHostPort(std::string_view address) {
    const auto split = net::splitHostPort(address);
    if (split) {
        const bool needsBrackets = split->host.find(':') != std::string::npos;
        const std::string joined =
            needsBrackets ? "[" + split->host + "]:" + split->port : split->host + ":" + split->port;
        const auto again = net::splitHostPort(joined);
        check(again.ok() && again->host == split->host && again->port == split->port, "split does not join back");
        check(split->port.find_first_of(":[]") == std::string::npos, "port holds a separator");
    }
    const auto target = net::netos::parseDialTarget(address);
    if (target) {
        check(split.ok(), "dial target from an address that does not split");
        check(target->port >= 0 && target->port <= 65535, "dial port out of range");
        check(!target->host.empty(), "dial target without a host");
    }
}

bool systemAcceptsAddress(const std::string& text) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void fuzzEchoAnswer(std::string_view body) {
    const std::string trimmed = kestrune::session::trimUnicodeSpace(body);
    check(body.find(trimmed) != std::string_view::npos, "trimmed answer is not part of the body");
    check(kestrune::session::trimUnicodeSpace(trimmed) == trimmed, "trimming is not idempotent");
    if (!trimmed.empty()) {
        // The character trimming stopped at is no space on its own either.
        std::size_t pos = 0;
        (void)kestrune::base::decodeUtf8At(trimmed, pos);
        const std::string first = trimmed.substr(0, pos);
        check(kestrune::session::trimUnicodeSpace(first) == first, "first kept character is a space alone");
    }
    // Zones and embedded NULs are out of what either side reads.
    if (trimmed.find('\0') == std::string::npos && trimmed.find('%') == std::string::npos) {
        check(kestrune::session::isAddressText(trimmed) == systemAcceptsAddress(trimmed),
              "address check disagrees with inet_pton");
    }
    for (const auto& endpoint : kestrune::session::parseEndpointList(body)) {
        check(!endpoint.empty() && endpoint.find(',') == std::string::npos, "endpoint list entry empty or split badly");
        check(kestrune::session::trimUnicodeSpace(endpoint) == endpoint, "endpoint list entry not trimmed");
    }
}

void fuzzStatusLine(std::string_view line) {
    const int code = http::statusCodeOf(line);
    check(code >= 0 && code <= 999, "status code out of range");
    if (code != 0) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03d", code);
        check(line.substr(line.find(' ') + 1, 3) == digits, "status code is not the digits after the blank");
    }
    const int written = static_cast<int>(line.size() % 1000);
    char head[16];
    std::snprintf(head, sizeof head, "HTTP/1.1 %03d", written);
    check(http::statusCodeOf(std::string(head) + std::string(line)) == written, "a written status code reads back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 7) {
    case 0:
        fuzzParseUrl(input);
        break;
    case 1:
        fuzzResolveReference(input);
        break;
    case 2:
        fuzzParseURL(input);
        break;
    case 3:
        fuzzQuery(input);
        break;
    case 4:
        fuzzHostPort(input);
        break;
    case 5:
        fuzzEchoAnswer(input);
        break;
    default:
        fuzzStatusLine(input);
        break;
    }
    return 0;
}
