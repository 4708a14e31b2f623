#include "web/beast_stream_linux.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "web/certificate_failure_linux.h"

namespace kestrune::web::beastio {

namespace http = beast::http;

std::string describe(const error_code& ec) {
    if (ec == beast::error::timeout) {
        return "i/o timeout";
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream) {
        return "unexpected EOF";
    }
    return ec.message();
}

base::Result<std::unique_ptr<ssl::context>> tlsClientContext(const std::string& caFile, bool systemRoots) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    if (systemRoots || caFile.empty()) {
        // A system without a default store still verifies against caFile.
        context->set_default_verify_paths(ec);
    }
    if (!caFile.empty()) {
        context->load_verify_file(caFile, ec);
        if (ec) {
            return base::Error{"tls: load root CA: " + ec.message()};
        }
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

namespace {

// The name (or address) verifyHostName asked the certificate to carry.
std::string certificateHost(SSL* handle) {
    if (const char* name = SSL_get_servername(handle, TLSEXT_NAMETYPE_host_name)) {
        return name;
    }
    std::string address;
    if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(SSL_get0_param(handle))) {
        address = ip;
        OPENSSL_free(ip);
    }
    return address;
}

} // namespace

Dial::Dial(asio::io_context& ioc, beast::tcp_stream& stream, const base::StopToken& stop)
    : ioc_(&ioc), executor_(ioc.get_executor()), stream_(stream), resolver_(ioc), stop_(stop) {
    onStop_.emplace(stop_, OnStop{this});
}

Dial::Dial(asio::any_io_executor executor, beast::tcp_stream& stream, const base::StopToken& stop)
    : ioc_(nullptr), executor_(std::move(executor)), lookupIo_(std::make_unique<asio::io_context>()), stream_(stream),
      resolver_(*lookupIo_), stop_(stop) {
    onStop_.emplace(stop_, OnStop{this});
}

Dial::~Dial() {
    if (!finished_) {
        finish();
    }
}

void Dial::OnStop::operator()() const noexcept {
    // Runs on the stopping thread: the abort itself happens where the
    // context runs, since the stream is not safe to touch from here.
    Dial* self = dial;
    asio::post(self->executor_, [self] {
        if (self->dialing_) {
            self->canceled_ = true;
            self->abortNow();
        }
    });
    if (self->lookupIo_) {
        asio::post(*self->lookupIo_, [self] { self->resolver_.cancel(); });
    }
}

void Dial::finish() {
    finished_ = true;
    // After this no stop posts anything more.
    onStop_.reset();
    if (ioc_ != nullptr) {
        dialing_ = false;
        return;
    }
    // What a stop posted before runs before this, on the same strand.
    StepOutcome drained;
    asio::post(executor_, [this, &drained] {
        dialing_ = false;
        drained = error_code{};
    });
    (void)drained.wait();
}

void Dial::abortNow() {
    if (ioc_ != nullptr) {
        resolver_.cancel();
    }
    auto& socket = stream_.socket();
    if (socket.is_open()) {
        error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    stream_.close();
}

base::Error Dial::fail(std::string context, const error_code& ec) const {
    if (canceled()) {
        return base::Error{kCanceled};
    }
    return base::Error{std::move(context) + describe(ec)};
}

base::Status Dial::connect(const net::HostPort& first) {
    tcp::resolver::results_type endpoints;
    const auto resolve = [&](auto& result) {
        resolver_.async_resolve(first.host, first.port, [&](error_code e, tcp::resolver::results_type found) {
            result = e;
            endpoints = std::move(found);
        });
    };
    error_code ec;
    if (lookupIo_) {
        StepOutcome result;
        if (!canceled()) {
            resolve(result);
            lookupIo_->run();
        }
        ec = result.peek();
    } else {
        ec = step(resolve);
    }
    if (ec) {
        return fail("dial tcp: lookup " + first.host + ": ", ec);
    }
    ec = step([&](auto& result) {
        stream_.async_connect(endpoints, [&](error_code e, const tcp::endpoint&) { result = e; });
    });
    if (ec) {
        return fail("dial tcp " + first.joined() + ": ", ec);
    }
    return base::Status::success();
}

base::Status Dial::tunnel(const net::HostPort& target, const std::string& proxyAuthorization) {
    http::request<http::empty_body> request{http::verb::connect, target.joined(), 11};
    request.set(http::field::host, target.joined());
    if (!proxyAuthorization.empty()) {
        request.set(http::field::proxy_authorization, proxyAuthorization);
    }
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true); // a 200 to CONNECT has no body: the tunnel follows
    error_code ec = step(
        [&](auto& result) { http::async_write(stream_, request, [&](error_code e, std::size_t) { result = e; }); });
    if (!ec) {
        ec = step([&](auto& result) {
            http::async_read_header(stream_, buffer, parser, [&](error_code e, std::size_t) { result = e; });
        });
    }
    if (ec) {
        return fail("proxyconnect tcp: ", ec);
    }
    if (parser.get().result_int() != 200) {
        return base::Error{"proxyconnect tcp: " + std::to_string(parser.get().result_int()) + " " +
                           std::string(parser.get().reason())};
    }
    return base::Status::success();
}

base::Status Dial::handshake(TlsStream& tls) {
    const error_code ec =
        step([&](auto& result) { tls.async_handshake(ssl::stream_base::client, [&](error_code e) { result = e; }); });
    if (ec) {
        if (canceled()) {
            return fail("tls: ", ec);
        }
        SSL* handle = tls.native_handle();
        if (const long verified = SSL_get_verify_result(handle); verified != X509_V_OK) {
            return base::Error{certificateFailureText(verified, certificateHost(handle))};
        }
        return fail("tls: ", ec);
    }
    return base::Status::success();
}

} // namespace kestrune::web::beastio
