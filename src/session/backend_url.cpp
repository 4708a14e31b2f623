#include "session/backend_url.h"

#include <string_view>

#include "web/url.h"

namespace kestrune::session {
namespace {

// The URL without a "user:password@" part, which such a URL is refused for
// anyway but must not reach the log on its way.
std::string withoutUserinfo(const std::string& url) {
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    const auto start = scheme + 3;
    const auto end = url.find_first_of("/?#", start);
    const auto at = url.substr(start, end == std::string::npos ? std::string::npos : end - start).rfind('@');
    if (at == std::string::npos) {
        return url;
    }
    return url.substr(0, start) + url.substr(start + at + 1);
}

} // namespace

std::string dialURL(const std::string& configured, const std::string& token) {
    const auto parts = web::parseURL(configured);
    if (!parts) {
        return configured;
    }
    web::QueryValues query = web::parseQuery(parts->rawQuery);
    query["token"] = {token};
    std::string url = configured.substr(0, parts->queryOffset) + "?" + web::encodeQuery(query);
    if (parts->hasFragment) {
        url += "#" + parts->fragment;
    }
    return url;
}

std::string displayURL(const std::string& configured) {
    const std::string wsURL = withoutUserinfo(configured);
    const auto parts = web::parseURL(wsURL);
    if (!parts || !parts->hasQuery) {
        return wsURL;
    }
    std::string kept;
    std::string_view rest = parts->rawQuery;
    bool removed = false;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::string_view name = pair.substr(0, pair.find('='));
        // The raw name, and the name as the query decodes it ("tok%65n").
        if (name == "token" || web::parseQuery(pair).contains("token")) {
            removed = true;
        } else {
            if (!kept.empty()) {
                kept.push_back('&');
            }
            kept.append(pair);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(amp + 1);
    }
    if (!removed) {
        return wsURL;
    }
    std::string out = wsURL.substr(0, parts->queryOffset);
    if (!kept.empty()) {
        out += "?" + kept;
    }
    if (parts->hasFragment) {
        out += "#" + parts->fragment;
    }
    return out;
}

bool sendsTokenInClear(const std::string& wsURL) {
    const auto parts = web::parseURL(wsURL);
    if (!parts || parts->scheme != "ws") {
        return false;
    }
    const std::string& host = parts->host;
    return host != "localhost" && host != "::1" && host.rfind("127.", 0) != 0;
}

} // namespace kestrune::session
