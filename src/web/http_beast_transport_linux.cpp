// Lean transport of the HTTP client: one HTTP/1.1 exchange per connection on
// the Boost.Beast and OpenSSL stack the WebSocket client already has in
// memory, so the agent's own lookups never load libcurl. It sends what the
// libcurl transport sends, bar the offer of gzip.

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <string_view>

#include <boost/beast/http.hpp>

#include "web/beast_stream_linux.h"
#include "web/http_transport.h"
#include "web/proxy.h"

namespace kestrune::web::http {
namespace {

using namespace beastio;
namespace bhttp = beast::http;

// Response heads may carry large cookies; the parser's own limit is 8 KiB.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// libcurl's port for an HTTP proxy named without one.
constexpr const char* kDefaultProxyPort = "1080";

// Percent-decodes user information; a bad escape stays as written.
std::string unescapeUserinfo(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned byte = 0;
        const char* digits = text.data() + i + 1;
        if (text[i] == '%' && i + 2 < text.size() && std::from_chars(digits, digits + 2, byte, 16).ptr == digits + 2) {
            out.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "Basic ..." for the user information of a URL, as libcurl sends it
// (user and password percent-decoded); empty without user information.
std::string basicCredentials(const Url& url) {
    if (url.userinfo.empty()) {
        return {};
    }
    const auto colon = url.userinfo.find(':');
    std::string pair = unescapeUserinfo(url.userinfo.substr(0, colon));
    pair += ':';
    if (colon != std::string::npos) {
        pair += unescapeUserinfo(url.userinfo.substr(colon + 1));
    }
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                        reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
    return "Basic " + encoded;
}

std::string bracketed(const std::string& host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// The authority without user information: "host[:port]" as written.
std::string_view hostAndPort(const Url& url) {
    const std::string_view authority = url.authority;
    const auto at = authority.rfind('@');
    return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

bool hasExplicitPort(const Url& url) {
    const std::string_view hostPort = hostAndPort(url);
    const auto colon = hostPort.rfind(':');
    const auto bracket = hostPort.rfind(']');
    return colon != std::string_view::npos && colon + 1 < hostPort.size() &&
           (bracket == std::string_view::npos || colon > bracket);
}

// The Host header as libcurl writes it: the port only when it is not the
// scheme's default.
std::string hostHeader(const Url& url) {
    const bool defaultPort = (url.secure() && url.port == 443) || (!url.secure() && url.port == 80);
    return bracketed(url.host) + (defaultPort ? "" : ":" + std::to_string(url.port));
}

struct Proxy {
    net::HostPort endpoint;
    std::string authorization; // the Proxy-Authorization value, or empty
};

// The proxy this exchange goes through, taken from the environment as the
// libcurl transport takes it. Only HTTP proxies are spoken here.
base::Result<std::optional<Proxy>> proxyOf(const Url& url) {
    const auto text = proxyFor(ProxyEnvironment::fromProcess(), url.secure(), url.host, url.port);
    if (!text) {
        return std::optional<Proxy>{};
    }
    auto parsed = parseUrl(*text);
    if (!parsed || parsed->host.empty()) {
        return base::Error{"proxyconnect tcp: malformed proxy URL"};
    }
    if (parsed->scheme != "http") {
        return base::Error{"proxyconnect tcp: unsupported proxy scheme " +
                           ::kestrune::web::http::quoted(parsed->scheme)};
    }
    Proxy proxy;
    proxy.endpoint.host = parsed->host;
    proxy.endpoint.port = hasExplicitPort(*parsed) ? std::to_string(parsed->port) : kDefaultProxyPort;
    proxy.authorization = basicCredentials(*parsed);
    return std::optional<Proxy>(std::move(proxy));
}

bhttp::request<bhttp::empty_body> requestFor(const Exchange& exchange, const std::optional<Proxy>& proxy) {
    const Url& url = exchange.url;
    bhttp::request<bhttp::empty_body> request;
    request.method_string(exchange.method); // sent exactly as written
    // A plain request through a proxy names the whole URL (absolute form);
    // through a tunnel, and directly, the path alone.
    const bool absolute = proxy && !url.secure();
    request.target(absolute ? url.scheme + "://" + std::string(hostAndPort(url)) + url.target : url.target);
    request.version(11);
    request.set(bhttp::field::host, hostHeader(url));
    request.set(bhttp::field::user_agent, kUserAgent);
    if (const std::string credentials = basicCredentials(url); !credentials.empty()) {
        request.set(bhttp::field::authorization, credentials);
    }
    if (absolute && !proxy->authorization.empty()) {
        request.set(bhttp::field::proxy_authorization, proxy->authorization);
    }
    if (exchange.method == "POST" || exchange.method == "PUT" || exchange.method == "PATCH") {
        // Servers answer a bodiless POST without a length with 411.
        request.set(bhttp::field::content_length, "0");
    }
    return request;
}

std::string bodyTooLarge(std::size_t limit) { return "response body larger than " + std::to_string(limit) + " bytes"; }

// Sends the request and reads the response over an established stream.
template <class Stream>
base::Result<Head> converse(Dial& dial, Stream& stream, const Exchange& exchange, const std::optional<Proxy>& proxy) {
    const auto failed = [&](const error_code& ec) { return base::Error{describe(ec)}; };
    auto request = requestFor(exchange, proxy);
    error_code ec = dial.step(
        [&](auto& result) { bhttp::async_write(stream, request, [&](error_code e, std::size_t) { result = e; }); });
    if (ec) {
        return failed(ec);
    }

    beast::flat_buffer buffer;
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    for (;;) {
        parser.emplace();
        parser->header_limit(kHeadLimit);
        // The length is judged below, and only when the body is read.
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        if (exchange.method == "HEAD") {
            parser->skip(true);
        }
        ec = dial.step([&](auto& result) {
            bhttp::async_read_header(stream, buffer, *parser, [&](error_code e, std::size_t) { result = e; });
        });
        if (ec) {
            return failed(ec);
        }
        const unsigned status = parser->get().result_int();
        if (status < 100 || status >= 200 || status == 101) {
            break;
        }
        // An interim response; the real head follows.
    }

    Head head;
    head.statusCode = static_cast<int>(parser->get().result_int());
    if (const auto location = parser->get().find(bhttp::field::location); location != parser->get().end()) {
        head.location = std::string(location->value());
    }
    if (!wantsBody(exchange, head.statusCode, head.location) || parser->is_done()) {
        return head; // the connection closes with the rest unread
    }
    if (const auto length = parser->content_length(); length && *length > exchange.maxBodyBytes) {
        return base::Error{bodyTooLarge(exchange.maxBodyBytes)};
    }
    parser->body_limit(exchange.maxBodyBytes);
    ec = dial.step([&](auto& result) {
        bhttp::async_read(stream, buffer, *parser, [&](error_code e, std::size_t) { result = e; });
    });
    if (ec == ssl::error::stream_truncated && parser->need_eof()) {
        // A body that ends with the connection, closed without TLS's own
        // goodbye: as complete as the server meant it to be.
        ec = {};
        parser->put_eof(ec);
    }
    if (ec == bhttp::error::body_limit) {
        return base::Error{bodyTooLarge(exchange.maxBodyBytes)};
    }
    if (ec) {
        return failed(ec);
    }
    head.body = parser->release().body();
    return head;
}

base::Result<Head> exchangeOnce(const Exchange& exchange) {
    const Url& url = exchange.url;
    auto proxy = proxyOf(url);
    if (!proxy) {
        return base::Error{proxy.error()};
    }
    std::unique_ptr<ssl::context> tls;
    if (url.secure()) {
        auto context = tlsClientContext(exchange.trustedCaFile, false);
        if (!context) {
            return base::Error{context.error()};
        }
        tls = std::move(*context);
    }

    // Declared before everything that refers to it, so destroyed last.
    asio::io_context ioc;
    std::optional<beast::tcp_stream> plain;
    std::optional<TlsStream> secure;
    if (tls) {
        secure.emplace(ioc, *tls);
        verifyHostName(secure->native_handle(), url.host);
    } else {
        plain.emplace(ioc);
    }
    beast::tcp_stream& lowest = secure ? beast::get_lowest_layer(*secure) : *plain;
    Dial dial(ioc, lowest, exchange.stop);

    const auto within = [&](base::Clock::duration limit) {
        return std::min(exchange.deadline, base::Clock::now() + limit);
    };
    lowest.expires_at(within(kConnectLimit));
    base::Status status =
        dial.connect(proxy->has_value() ? (*proxy)->endpoint : net::HostPort{url.host, std::to_string(url.port)});
    if (status && proxy->has_value() && url.secure()) {
        status = dial.tunnel(net::HostPort{url.host, std::to_string(url.port)}, (*proxy)->authorization);
    }
    if (status && secure) {
        lowest.expires_at(within(kTlsHandshakeLimit));
        status = dial.handshake(*secure);
    }
    if (!status) {
        return base::Error{status.error()};
    }
    lowest.expires_at(exchange.deadline);
    return secure ? converse(dial, *secure, exchange, *proxy) : converse(dial, *plain, exchange, *proxy);
}

} // namespace

base::Result<Head> sendOnceLean(const Exchange& exchange) {
    base::Result<Head> result = base::Error{""};
    try {
        result = exchangeOnce(exchange);
    } catch (const std::exception& e) {
        result = base::Error{e.what()};
    }
    if (result) {
        return result;
    }
    // However the exchange ended, a stop or the deadline is its cause then.
    if (exchange.stop.stop_requested()) {
        return base::Error{kCanceled};
    }
    if (base::Clock::now() >= exchange.deadline) {
        return base::Error{kDeadlineExceeded};
    }
    return result;
}

} // namespace kestrune::web::http
