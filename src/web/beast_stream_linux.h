#pragma once

// Connection set-up on Boost.Beast and OpenSSL, shared by the WebSocket
// client and the lean HTTP transport: name resolution and TCP connection, the
// CONNECT tunnel through an HTTP proxy, and a TLS handshake that verifies the
// certificate chain and the host name.

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// Where the completion handler of one step of a Dial stores its outcome
// (`result = ec`); the step ends when it has.
class StepOutcome {
public:
    // Notified under the lock: the waiter destroys the outcome as soon as
    // it has seen it set.
    StepOutcome& operator=(const error_code& ec) {
        std::lock_guard lock(mu_);
        ec_ = ec;
        set_ = true;
        cv_.notify_all();
        return *this;
    }
    // An exception thrown where the step began; rethrown on the dialing thread.
    void fail(std::exception_ptr thrown) {
        std::lock_guard lock(mu_);
        thrown_ = std::move(thrown);
        set_ = true;
        cv_.notify_all();
    }
    error_code wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return set_; });
        if (thrown_) {
            std::rethrow_exception(thrown_);
        }
        return ec_;
    }
    // Without waiting: what an io_context that has run out of work left.
    error_code peek() const { return set_ ? ec_ : error_code(asio::error::operation_aborted); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    error_code ec_;
    std::exception_ptr thrown_;
    bool set_ = false;
};

// One connection set-up, its steps run one at a time while the calling
// thread waits: either on the calling thread itself, through a private
// `ioc`, or on `executor` (a strand the connection then goes on running on),
// whose threads carry the steps while the caller blocks. The TCP stream's
// expiry bounds each step, as set by the caller; a stop of `stop` aborts the
// step in progress and every later one, which then fail with kCanceled.
class Dial {
public:
    Dial(asio::io_context& ioc, beast::tcp_stream& stream, const base::StopToken& stop);
    // The caller must not be one of the threads that run `executor`.
    Dial(asio::any_io_executor executor, beast::tcp_stream& stream, const base::StopToken& stop);
    ~Dial();
    Dial(const Dial&) = delete;
    Dial& operator=(const Dial&) = delete;

    // Runs one asynchronous operation to its end: `start(result)` begins it
    // with a completion handler that stores its outcome in `result` (a
    // StepOutcome).
    template <class Start>
    error_code step(Start&& start) {
        StepOutcome result;
        if (ioc_ != nullptr) {
            if (canceled_) {
                return asio::error::operation_aborted;
            }
            start(result);
            ioc_->restart();
            ioc_->run();
            return result.peek();
        }
        asio::post(executor_, [&] {
            if (canceled_) {
                result = asio::error::operation_aborted;
                return;
            }
            try {
                start(result);
            } catch (...) {
                result.fail(std::current_exception());
            }
        });
        return result.wait();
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
    // owner may be running the context on another thread). On an executor,
    // also waits until nothing the stop posted can still run.
    void finish();

    // Ends the connection at once, waking whatever waits on it. Only where
    // the steps run.
    void abortNow();

private:
    struct OnStop {
        Dial* dial;
        void operator()() const noexcept;
    };
    base::Error fail(std::string context, const error_code& ec) const;

    asio::io_context* ioc_;          // the private context, or null on an executor
    asio::any_io_executor executor_; // where the steps run
    // On an executor, the name lookup still runs on the dialing thread: the
    // resolver keeps a thread of its own for as long as its context lives,
    // and the executor's context lives as long as the agent.
    std::unique_ptr<asio::io_context> lookupIo_;
    beast::tcp_stream& stream_;
    tcp::resolver resolver_; // on the private context, or on lookupIo_
    base::StopToken stop_;
    bool dialing_ = true;               // read and written only where the steps run
    std::atomic<bool> canceled_{false}; // set where the steps run, read by the dialing thread too
    bool finished_ = false;
    std::optional<base::StopCallback<OnStop>> onStop_;
};

} // namespace kestrune::web::beastio
