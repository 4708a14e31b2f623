#include "platform/http_client.h"

#include <cctype>
#include <string_view>

#include "platform/http_transport.h"

namespace kestrune::platform {
namespace http {

// Other 3xx codes, such as 304, are handed to the caller as final responses.
bool isRedirectStatus(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

} // namespace http

namespace {

// Counts requests sent, the first included. The error text in onHead spells the number out, so
// change both together.
constexpr int kMaxRedirects = 10;

// RFC 9110 token characters.
bool isToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (unsigned char c : text) {
        if (std::isalnum(c) == 0 && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) ==
                                        std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// "POST" -> "Post", "get" -> "get": the operation name in error texts.
std::string operationName(const std::string& method) {
    std::string name = method;
    for (std::size_t i = 1; i < name.size(); ++i) {
        name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
    return name;
}

} // namespace

base::Result<HttpResponse> httpRequest(const HttpRequest& request) {
    const std::string method = request.method.empty() ? "GET" : request.method;
    if (!isToken(method)) {
        return base::Error{"net/http: invalid method " + http::quoted(method)};
    }
    auto parsed = http::parseUrl(request.url);
    if (!parsed) {
        return base::Error{"parse " + http::quoted(request.url) + ": " + parsed.error()};
    }
    const auto deadline = base::Clock::now() + request.timeout;
    const std::string operation = operationName(method);
    http::Url url = std::move(*parsed);
    std::string current = method;
    for (int sent = 1;; ++sent) {
        const auto fail = [&](const std::string& cause) {
            return base::Error{operation + " " + http::quoted(url.display()) + ": " + cause};
        };
        if (url.scheme != "http" && url.scheme != "https") {
            return fail("unsupported protocol scheme " + http::quoted(url.scheme));
        }
        if (url.host.empty()) {
            return fail("http: no Host in request URL");
        }
        if (request.stop.stop_requested()) {
            return fail(http::kCanceled);
        }
        if (base::Clock::now() >= deadline) {
            return fail(http::kDeadlineExceeded);
        }
        const http::Exchange exchange{current,      url,          deadline,
                                      request.readBody, request.maxBodyBytes, request.stop,
                                      request.trustedCaFile, request.lean};
        auto head = http::sendOnce(exchange);
        if (!head) {
            return fail(head.error());
        }
        if (!http::isRedirectStatus(head->statusCode) || head->location.empty()) {
            return HttpResponse{head->statusCode, std::move(head->body)};
        }
        if (sent >= kMaxRedirects) {
            return fail("stopped after 10 redirects");
        }
        auto next = http::resolveReference(url, head->location);
        if (!next) {
            return fail("failed to parse Location header " + http::quoted(head->location) + ": " + next.error());
        }
        const int code = head->statusCode;
        if ((code == 301 || code == 302 || code == 303) && current != "HEAD") {
            current = "GET";
        }
        url = std::move(*next);
    }
}

} // namespace kestrune::platform
