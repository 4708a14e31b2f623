#pragma once

// Connection set-up on Boost.Beast and OpenSSL, shared by the WebSocket
// client and the lean HTTP transport: name resolution and TCP connection, the
// CONNECT tunnel through an HTTP proxy, and a TLS handshake that verifies the
// certificate chain and the host name.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "base/result.h"
#include "base/stop.h"
#include "web/host_name_check_linux.h"
#include "web/websocket_target.h"

namespace kestrune::web::beastio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

inline constexpr const char* kCanceled = "context canceled";

// A network error as the agent reports it ("i/o timeout", "unexpected EOF").
std::string describe(const error_code& ec);

// A TLS client context that verifies the peer against `caFile` (a PEM file of
// roots) when one is given and, when `systemRoots` is set or no file is
// given, against the system's roots.
base::Result<std::unique_ptr<ssl::context>> tlsClientContext(const std::string& caFile, bool systemRoots);

// One connection set-up, its steps run one at a time on the calling thread
// through `ioc`. The TCP stream's expiry bounds each step, as set by the
// caller; a stop of `stop` aborts the step in progress and every later one,
// which then fail with kCanceled.
class Dial {
public:
    Dial(asio::io_context& ioc, beast::tcp_stream& stream, const base::StopToken& stop);
    Dial(const Dial&) = delete;
    Dial& operator=(const Dial&) = delete;

    // Runs one asynchronous operation to its end: `start(result)` begins it
    // with a completion handler that stores its outcome in `result`.
    template <class Start>
    error_code step(Start&& start) {
        if (canceled_) {
            return asio::error::operation_aborted;
        }
        error_code result = asio::error::operation_aborted;
        start(result);
        ioc_.restart();
        ioc_.run();
        return result;
    }

    // Whether a stop has abandoned the set-up.
    bool canceled() const { return canceled_ || stop_.stop_requested(); }

    // Resolves `first` and connects the stream to one of its addresses.
    base::Status connect(const net::HostPort& first);
    // Asks the HTTP proxy at the other end of the stream for a tunnel to
    // `target`; `proxyAuthorization` is sent as that header unless empty.
    base::Status tunnel(const net::HostPort& target, const std::string& proxyAuthorization = {});
    // The TLS handshake over the connected stream.
    base::Status handshake(TlsStream& tls);

    // The set-up is done: from now on a stop leaves the stream alone (its new
    // owner may be running the context on another thread).
    void finish();

    // Ends the connection at once, waking whatever waits on it. Only on the
    // thread that runs the context.
    void abortNow();

private:
    struct OnStop {
        Dial* dial;
        void operator()() const noexcept;
    };
    base::Error fail(std::string context, const error_code& ec) const;

    asio::io_context& ioc_;
    beast::tcp_stream& stream_;
    tcp::resolver resolver_;
    base::StopToken stop_;
    bool dialing_ = true;   // read and written only where the context runs
    bool canceled_ = false; // likewise
    std::optional<base::StopCallback<OnStop>> onStop_;
};

} // namespace kestrune::web::beastio
