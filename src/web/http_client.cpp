/*
 * Runs an HTTP request as a chain of single exchanges and follows redirects itself.
 * startHttpRequest refuses a bad method or URL at once; otherwise a RedirectWalk sends one hop
 * through the transport, and each response head either ends the walk or supplies the URL and
 * method of the next hop. One deadline and one stop token span the whole chain.
 */
#include "web/http_client.h"

#include <cctype>
#include <memory>
#include <string_view>

#include "base/await.h"
#include "web/http_transport.h"

namespace kestrune::web {
namespace http {

// 300 and 304 are absent, so such a response is final even if it carries a Location.
bool isRedirectStatus(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

} // namespace http

namespace {

constexpr int kMaxRedirects = 10;

// RFC 9110 token characters.
bool isToken(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (unsigned char c : text) {
        if (std::isalnum(c) == 0 &&
            std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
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

// The redirect walk: one hop at a time on the transport, the next hop
// started from the completion of the last. Kept alive by the hop in flight.
class RedirectWalk : public std::enable_shared_from_this<RedirectWalk> {
public:
    // The deadline is fixed once for all hops: with a 30 s timeout, a hop that starts after 20 s
    // has 10 s left.
    RedirectWalk(const HttpRequest& request, std::string method, http::Url url, HttpDone done)
        : request_(request), operation_(operationName(method)), current_(std::move(method)), url_(std::move(url)),
          deadline_(base::Clock::now() + request.timeout), done_(std::move(done)) {}

    // Scheme and host are checked on every hop, since a redirect may lead to a URL this client
    // does not speak; url_ already holds that target, so the error names it.
    void sendNext() {
        if (url_.scheme != "http" && url_.scheme != "https") {
            return fail("unsupported protocol scheme " + http::quoted(url_.scheme));
        }
        if (url_.host.empty()) {
            return fail("http: no Host in request URL");
        }
        if (request_.stop.stop_requested()) {
            return fail(http::kCanceled);
        }
        if (base::Clock::now() >= deadline_) {
            return fail(http::kDeadlineExceeded);
        }
        ++sent_;
        http::Exchange exchange{current_,
                                url_,
                                deadline_,
                                request_.readBody,
                                request_.maxBodyBytes,
                                request_.stop,
                                request_.trustedCaFile,
                                request_.lean};
        // The captured self keeps the walk alive until the completion runs. shared_from_this needs
        // an owning shared_ptr, so the constructor cannot call sendNext.
        http::startSendOnce(std::move(exchange), [self = shared_from_this()](base::Result<http::Head> head) {
            self->onHead(std::move(head));
        });
    }

private:
    void onHead(base::Result<http::Head> head) {
        if (!head) {
            return fail(head.error());
        }
        if (!http::isRedirectStatus(head->statusCode) || head->location.empty()) {
            return finish(HttpResponse{head->statusCode, std::move(head->body), head->headAt});
        }
        // sent_ counts the first request too: at the tenth response it is 10, so a redirect there
        // fails and no eleventh request goes out.
        if (sent_ >= kMaxRedirects) {
            return fail("stopped after 10 redirects");
        }
        // Location may be relative, so it is resolved against the URL that sent it; url_ is still
        // unchanged if that fails.
        auto next = http::resolveReference(url_, head->location);
        if (!next) {
            return fail("failed to parse Location header " + http::quoted(head->location) + ": " + next.error());
        }
        const int code = head->statusCode;
        if ((code == 301 || code == 302 || code == 303) && current_ != "HEAD") {
            current_ = "GET";
        }
        url_ = std::move(*next);
        sendNext();
    }

    void fail(const std::string& cause) {
        finish(base::Error{operation_ + " " + http::quoted(url_.display()) + ": " + cause});
    }

    void finish(base::Result<HttpResponse> outcome) {
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(outcome));
    }

    const HttpRequest request_;
    // Must stay declared before current_: members initialise in declaration order, and current_
    // moves from the string this one reads.
    const std::string operation_;
    std::string current_; // the method of the next hop
    http::Url url_;
    const base::Clock::time_point deadline_;
    int sent_ = 0;
    HttpDone done_;
};

} // namespace

void startHttpRequest(const HttpRequest& request, HttpDone done) {
    const std::string method = request.method.empty() ? "GET" : request.method;
    if (!isToken(method)) {
        return done(base::Error{"net/http: invalid method " + http::quoted(method)});
    }
    auto parsed = http::parseUrl(request.url);
    if (!parsed) {
        return done(base::Error{"parse " + http::quoted(request.url) + ": " + parsed.error()});
    }
    std::make_shared<RedirectWalk>(request, method, std::move(*parsed), std::move(done))->sendNext();
}

// Not for use inside an HttpDone callback: it would block the very thread that drives the exchange
// it waits for.
base::Result<HttpResponse> httpRequest(const HttpRequest& request) {
    return base::awaitReport<base::Result<HttpResponse>>(
        [&](HttpDone done) { startHttpRequest(request, std::move(done)); });
}

} // namespace kestrune::web
