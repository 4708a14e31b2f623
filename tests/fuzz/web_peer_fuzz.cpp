// What the peer of an exchange sends back, and the name its certificate is
// held to. The first byte picks one; the rest is its input. Besides "no
// crash, no sanitizer report":
//  even: a response head. Read line by line as libcurl hands the lines to
//        the HTTP client, a status line forgets what an earlier head said,
//        reading is the same from any fresh start, and a head that Beast's
//        parser (the lean transport's reader) takes whole gives the same
//        status code, and the same Location and Content-Length where it
//        holds one of each;
//  odd:  the TLS host-name check. Whatever the host, the handshake is left
//        checking it: an address literal as that address (its zone, if
//        any, left out) and without a server name sent, any other text as that very name, sent as the
//        server name too where one can be; a host no certificate can name
//        (empty, or with a NUL inside) fails every certificate.

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "web/host_name_check_linux.h"
#include "web/http_head_lines_linux.h"

#include "fuzz_check.h"

namespace {

namespace bhttp = boost::beast::http;
using kestrune::web::http::readHeadLine;
using kestrune::web::http::ResponseHeadLines;

// The lean transport's limit on a head.
constexpr std::uint32_t kHeadLimit = 64 * 1024;

struct LineRead {
    ResponseHeadLines head;
    bool ended = false;
    std::size_t used = 0; // bytes up to and with the line that ended the head
};

// The first head of `text`, its lines cut after each line feed as libcurl
// cuts them.
LineRead readLines(std::string_view text) {
    LineRead read;
    while (read.used < text.size() && !read.ended) {
        const std::size_t feed = text.find('\n', read.used);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
        const std::string_view line = text.substr(read.used, end - read.used);
        read.ended = readHeadLine(read.head, line);
        if (line.starts_with("HTTP/")) {
            require(read.head.location.empty() && read.head.contentLength == -1,
                    "a status line kept an earlier head's fields");
        }
        read.used = end;
    }
    return read;
}

std::size_t fieldCount(const bhttp::response_header<>& head, bhttp::field name) {
    const auto [first, last] = head.equal_range(name);
    return static_cast<std::size_t>(std::distance(first, last));
}

void checkHead(std::string_view text) {
    const LineRead once = readLines(text);
    const LineRead again = readLines(text);
    require(once.head.statusCode == again.head.statusCode && once.head.location == again.head.location &&
                once.head.contentLength == again.head.contentLength && once.ended == again.ended,
            "the same head read twice differs");
    require(once.head.statusCode >= 0 && once.head.statusCode <= 999, "status code past three digits");

    bhttp::response_parser<bhttp::empty_body> parser;
    parser.header_limit(kHeadLimit);
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (used < text.size() && !parser.is_header_done()) {
        const std::size_t n = parser.put(boost::asio::buffer(text.data() + used, text.size() - used), ec);
        if (ec == bhttp::error::need_more) {
            ec = {};
            break;
        }
        if (ec || n == 0) {
            break;
        }
        used += n;
    }
    if (ec || !parser.is_header_done()) {
        return;
    }
    require(once.ended && once.used == used, "a head Beast takes whole does not end where it ends");
    const auto& head = parser.get();
    require(once.head.statusCode == static_cast<int>(head.result_int()), "status codes differ");
    require(once.head.multiplexed == false, "an HTTP/1 head taken for a multiplexed one");
    if (fieldCount(head, bhttp::field::location) == 1) {
        require(once.head.location == std::string(head[bhttp::field::location]), "Location differs");
    }
    if (fieldCount(head, bhttp::field::content_length) == 1) {
        const auto length = parser.content_length();
        if (length && *length < 1000000000000000000ull) {
            require(once.head.contentLength == static_cast<long long>(*length), "Content-Length differs");
        }
    }
}

SSL_CTX* sharedContext() {
    static SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    return context;
}

struct SslDeleter {
    void operator()(SSL* handle) const { SSL_free(handle); }
};

void checkHostName(const std::string& host) {
    const std::unique_ptr<SSL, SslDeleter> handle(SSL_new(sharedContext()));
    require(handle != nullptr, "no TLS handle");
    kestrune::web::beastio::verifyHostName(handle.get(), host);
    X509_VERIFY_PARAM* param = SSL_get0_param(handle.get());
    const char* sent = SSL_get_servername(handle.get(), TLSEXT_NAMETYPE_host_name);
    const char* name = X509_VERIFY_PARAM_get0_host(param, 0);
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    const std::string address = ip != nullptr ? ip : "";
    OPENSSL_free(ip);

    boost::system::error_code notAddress;
    const auto literal = boost::asio::ip::make_address(host, notAddress);
    if (!notAddress) {
        require(sent == nullptr && name == nullptr, "an address sent as a name");
        require(!address.empty(), "an address left unchecked");
        // A zone ("%eth0") is the host's own business, never the certificate's.
        const auto checked = boost::asio::ip::make_address(address, notAddress);
        require(!notAddress && checked.is_v4() == literal.is_v4(), "another address checked");
        require(checked.is_v4() ? checked.to_v4() == literal.to_v4()
                                : checked.to_v6().to_bytes() == literal.to_v6().to_bytes(),
                "another address checked");
        return;
    }
    require(address.empty(), "a name checked as an address");
    // A server name is at most 255 bytes; a longer one is checked, not sent.
    const bool sendable = host.size() <= 255 && host.find('\0') == std::string::npos && !host.empty();
    require(!sendable || (sent != nullptr && std::string(sent) == host), "another name sent");
    if (name == nullptr) {
        require(SSL_get_verify_callback(handle.get()) != nullptr, "a host name left unchecked");
        return;
    }
    // OpenSSL reads a single NUL at the end as the end of the text.
    const std::string_view named = host.ends_with('\0') ? std::string_view(host).substr(0, host.size() - 1) : host;
    require(std::string_view(name) == named, "another name checked");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        checkHead(rest);
    } else {
        checkHostName(std::string(rest));
    }
    return 0;
}
