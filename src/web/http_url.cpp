/*
 * Splits a URL text into the parts an HTTP request needs and resolves redirect targets against an
 * earlier URL. parseUrl peels the text from the left: scheme, fragment cut off, authority, then
 * the rest as the escaped request target. resolveReference builds an absolute text from the base's
 * parts and runs it through parseUrl again, so a resolved URL obeys the same rules as a typed one.
 * The functions share no state, and failures come back as error values.
 */
#include "web/http_url.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kestrune::web::http {
namespace {

bool isSchemeStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Length of the scheme at the front of `text` (without the colon), or 0.
std::size_t schemeLength(std::string_view text) {
    if (text.empty() || !isSchemeStart(text[0])) {
        return 0;
    }
    std::size_t i = 1;
    while (i < text.size() && isSchemeChar(text[i])) {
        ++i;
    }
    return i < text.size() && text[i] == ':' ? i : 0;
}

// Blanks and bytes from 0x80 up pass here, because escapeTarget encodes them later. Taking each
// byte as unsigned keeps the high ones from reading as negative and so as control bytes.
bool hasControlByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Compares exactly, so the scheme must already be in lower case, as parseUrl stores it.
int defaultPort(const std::string& scheme) {
    if (scheme == "http") {
        return 80;
    }
    if (scheme == "https") {
        return 443;
    }
    return 0;
}

// Blanks and bytes beyond ASCII are escaped on the request line, the way
// browsers and Go send them; everything else goes as written.
std::string escapeTarget(std::string_view target) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(target.size());
    // A '%' is copied as it is, so escapes already present are not encoded twice and a target can
    // pass through here again unchanged. The unsigned type matters for the shift: byte 0xC3
    // becomes "%C3".
    for (unsigned char c : target) {
        if (c == ' ' || c >= 0x80) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    const bool absolute = path.starts_with('/');
    std::size_t pos = absolute ? 1 : 0;
    bool trailingSlash = false;
    // The test is <= so that a path ending in '/' yields one last empty segment, which puts the
    // slash back when joined: "/a/" becomes "a" and "", then "/a/". Empty segments inside the path
    // are kept too.
    while (pos <= path.size()) {
        const std::size_t slash = path.find('/', pos);
        const std::string_view segment =
            path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        trailingSlash = false;
        // Going up from the root stays at the root. A dot segment at the end leaves a directory,
        // hence the flag: "/a/b/.." drops "b" and gives "/a/", while "/a/b/../c" clears the flag
        // at "c" and gives "/a/c".
        if (segment == "..") {
            if (!segments.empty()) {
                segments.pop_back();
            }
            trailingSlash = true;
        } else if (segment == ".") {
            trailingSlash = true;
        } else {
            segments.push_back(segment);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        pos = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) {
            out += '/';
        }
        out += segments[i];
    }
    if (trailingSlash && !out.ends_with('/')) {
        out += '/';
    }
    return out;
}

// Needs url.scheme to be set already, for the default port. On an error the url is left half
// filled, and parseUrl then returns the error instead of it.
base::Status parseAuthority(std::string_view authority, Url& url) {
    std::string_view hostPort = authority;
    // The last '@' divides, so an unescaped '@' inside a password stays in the userinfo.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        hostPort = authority.substr(at + 1);
    }
    std::string_view portText;
    if (hostPort.starts_with('[')) {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) {
            return base::Error{"missing ']' in host"};
        }
        url.host = std::string(hostPort.substr(1, close - 1));
        const std::string_view rest = hostPort.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) {
            return base::Error{"invalid port " + quoted(rest) + " after host"};
        }
        portText = rest;
    } else if (const auto colon = hostPort.rfind(':'); colon != std::string_view::npos) {
        url.host = std::string(hostPort.substr(0, colon));
        // The colon stays in portText, here and in the bracket case, so that the error can quote
        // it. A lone colon, as in "host:", has size 1 below and keeps the default port.
        portText = hostPort.substr(colon);
    } else {
        url.host = std::string(hostPort);
    }
    url.port = defaultPort(url.scheme);
    if (portText.size() > 1) {
        const std::string_view digits = portText.substr(1);
        // Five digits at most keeps std::stoi within int, so it cannot throw. The range check
        // after it then refuses values such as 70000.
        if (digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
            return base::Error{"invalid port " + quoted(portText) + " after host"};
        }
        url.port = std::stoi(std::string(digits));
        if (url.port > 65535) {
            return base::Error{"invalid port " + quoted(portText) + " after host"};
        }
    }
    return base::Status::success();
}

} // namespace

std::string quoted(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable in messages; a tab
    // becomes \x09.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string Url::display() const {
    const auto colon = userinfo.find(':');
    if (colon == std::string::npos) {
        return text;
    }
    // The text holds "scheme://userinfo@": rewrite that one part.
    const auto at = text.find(userinfo + "@");
    if (at == std::string::npos) {
        return text;
    }
    return text.substr(0, at) + userinfo.substr(0, colon) + ":***" + text.substr(at + userinfo.size());
}

base::Result<Url> parseUrl(std::string_view text) {
    if (hasControlByte(text)) {
        return base::Error{"net/url: invalid control character in URL"};
    }
    if (text.starts_with(':')) {
        return base::Error{"missing protocol scheme"};
    }
    Url url;
    url.text = std::string(text);
    std::string_view rest = text;
    if (const auto length = schemeLength(text); length > 0) {
        url.scheme = lower(text.substr(0, length));
        rest = text.substr(length + 1);
    }
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto end = rest.find_first_of("/?");
        url.authority = std::string(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        if (auto status = parseAuthority(url.authority, url); !status) {
            return base::Error{status.error()};
        }
    } else {
        url.port = defaultPort(url.scheme);
    }
    std::string target(rest);
    if (!target.starts_with('/')) {
        target.insert(0, "/");
    }
    url.target = escapeTarget(target);
    return url;
}

// Tries the forms from most to least complete: a full URL, "//host/path", nothing but a fragment,
// a query alone, an absolute path, a relative path. Each one ends in parseUrl, which fills all
// fields afresh.
base::Result<Url> resolveReference(const Url& base, std::string_view reference) {
    if (hasControlByte(reference)) {
        return base::Error{"net/url: invalid control character in URL"};
    }
    if (schemeLength(reference) > 0) {
        return parseUrl(reference);
    }
    const std::string baseOrigin = base.scheme + ":";
    if (reference.starts_with("//")) {
        return parseUrl(baseOrigin + std::string(reference));
    }
    std::string_view ref = reference.substr(0, reference.find('#'));
    // The base target is already escaped and starts with '/', so the rfind below finds a slash in
    // every base that came from parseUrl.
    const std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
    std::string target;
    if (ref.empty()) {
        target = base.target;
    } else if (ref.starts_with('?')) {
        target = std::string(basePath) + std::string(ref);
    } else {
        // The query is set aside first, so that dots and slashes in it are not treated as path
        // segments. Base "/a/b?x=1" with "../c?y=2" merges to "/a/../c", reduces to "/c" and ends
        // as "/c?y=2".
        const auto query = ref.find('?');
        const std::string_view refPath = ref.substr(0, query);
        const std::string_view refQuery = query == std::string_view::npos ? std::string_view{} : ref.substr(query);
        std::string merged;
        if (refPath.starts_with('/')) {
            merged = std::string(refPath);
        } else {
            merged = std::string(basePath.substr(0, basePath.rfind('/') + 1)) + std::string(refPath);
        }
        target = removeDotSegments(merged) + std::string(refQuery);
    }
    // The base's authority goes in as written, so its userinfo and port carry over to the new URL.
    return parseUrl(baseOrigin + "//" + base.authority + target);
}

} // namespace kestrune::web::http
