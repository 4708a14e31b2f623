// libcurl transport of the HTTP client, and the choice between it and the
// lean transport. libcurl comes from curl_library_linux.h: loaded when the
// agent starts (or by the first exchange), never linked. Each request is an
// easy handle carried by one of the drivers' multis
// (http_curl_driver_linux.h).

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <openssl/opensslv.h>
#include <openssl/ssl.h>

#include "web/curl_library_linux.h"
#include "base/log.h"
#include "web/http_curl_driver_linux.h"
#include "web/http_head_lines_linux.h"
#include "web/http_transport.h"
#include "web/http_trust_linux.h"
#include "web/proxy.h"

namespace kestrune::web::http {
namespace {

struct EasyDeleter {
    const CurlLibrary* curl = nullptr;
    void operator()(CURL* handle) const { curl->easyCleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
    const CurlLibrary* curl = nullptr;
    void operator()(curl_slist* list) const { curl->slistFreeAll(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// One request on the driver: the easy handle and everything its callbacks
// write to, kept together until the driver has finished with the handle.
struct Transfer final : CurlTransfer {
    Transfer(CurlDriver& forDriver, Exchange forExchange, HeadDone whenDone)
        : driver(forDriver), exchange(std::move(forExchange)), done(std::move(whenDone)),
          headers(nullptr, HeaderListDeleter{&forDriver.curl()}),
          handle(forDriver.curl().easyInit(), EasyDeleter{&forDriver.curl()}) {}

    CURL* easy() const override { return handle.get(); }
    bool stopRequested() const override { return exchange.stop.stop_requested(); }
    void finished(CURLcode result, bool canceled) override;
    // Hands the final head to the exchange while libcurl goes on reading a
    // short rest of the response, so the connection stays reusable.
    void reportHead();

    CurlDriver& driver;
    const Exchange exchange;
    HeadDone done;
    // Declared before the handle that points to them, so freed after it.
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    HeaderList headers;
    EasyHandle handle;
    std::optional<base::StopCallback<std::function<void()>>> stopHook;

    ResponseHeadLines head;
    base::Clock::time_point headAt{};
    bool endedAtHead = false;
    bool reported = false; // the head went to `done` already
    bool bodyTooLarge = false;
    std::string body;
};

// The most of an unwanted body read (and dropped) after the head has been
// reported, to keep an HTTP/1.1 connection for the next exchange. A check
// never reads its response's body, so only an answer without one (a known
// length of 0) keeps its connection; reading a few KiB would save a
// handshake per check, at the price of reading what a check must not.
constexpr long long kDrainLimit = 0;

// Whether the unwanted rest of a response is short enough to read for the
// connection's sake.
bool drainable(const Transfer& transfer) {
    const int code = transfer.head.statusCode;
    if (transfer.exchange.method == "HEAD" || code == 204 || code == 304) {
        return true;
    }
    return transfer.head.contentLength >= 0 && transfer.head.contentLength <= kDrainLimit;
}

// Ends the exchange at the end of the final head unless the body is wanted:
// a check's response body is never waited for. On HTTP/1.1 a short rest (no
// body, or a known length of at most kDrainLimit) is read and dropped after
// the head has been reported, so the connection stays for the next exchange;
// a longer or unknown one ends the transfer there (by refusing the blank
// line), as does any body on HTTP/2, where ending a stream keeps the
// connection anyway.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (readHeadLine(transfer.head, std::string_view(data, length))) {
        const ResponseHeadLines& head = transfer.head;
        if (head.statusCode >= 100 && head.statusCode < 200) {
            return length; // an interim response; the real head follows
        }
        transfer.headAt = base::Clock::now();
        if (!wantsBody(transfer.exchange, head.statusCode, head.location)) {
            if (!head.multiplexed && drainable(transfer)) {
                transfer.reportHead();
                return length;
            }
            transfer.endedAtHead = true;
            return 0;
        }
        return length;
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (transfer.reported) {
        return length; // the rest of a reported response, read for the connection
    }
    if (transfer.body.size() + length > transfer.exchange.maxBodyBytes) {
        transfer.bodyTooLarge = true;
        return 0;
    }
    transfer.body.append(data, length);
    return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->exchange.stop.stop_requested() ? 1 : 0;
}

long millisecondsUntil(base::Clock::time_point deadline, base::Clock::duration cap) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
    left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(cap));
    return std::max<long>(1, static_cast<long>(left.count()));
}

// Whether libcurl verifies with OpenSSL 3, the library this process links:
// then its connections take the parsed roots of processTrustStores() through
// their SSL_CTX instead of each parsing the bundle again.
bool sharesOpenSsl(const CurlLibrary& curl) {
    static const bool same = [&] {
        const curl_version_info_data* info = curl.versionInfo(CURLVERSION_NOW);
        const std::string_view backend = info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "";
        return backend.starts_with("OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".");
    }();
    return same;
}

CURLcode onSslContext(CURL*, void* context, void* user) {
    const auto& transfer = *static_cast<const Transfer*>(user);
    const TrustSources sources = transfer.exchange.trustedCaFile.empty()
                                     ? systemTrustSources()
                                     : TrustSources{transfer.exchange.trustedCaFile, {}};
    auto store = processTrustStores().storeFor(sources);
    if (!store) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(context), store->get());
    return CURLE_OK;
}

// The roots a connection verifies against. With the OpenSSL this process
// links, libcurl is told of no bundle (so it parses none) and the context
// hook hands it the shared parsed store. The settings it is told still
// differ with the sources, since libcurl reuses a connection or a TLS session
// only for an exchange whose settings read the same: the hashed directory
// (which it only looks into, lazily, like the store itself) or, for a root
// file of a test's own, that file. With another TLS library libcurl reads
// the files itself, the same ones.
void configureTrust(Transfer& transfer) {
    const CurlLibrary& curl = transfer.driver.curl();
    CURL* handle = transfer.easy();
    const std::string& caFile = transfer.exchange.trustedCaFile;
    if (sharesOpenSsl(curl) && curl.easySetopt(handle, CURLOPT_SSL_CTX_FUNCTION, &onSslContext) == CURLE_OK) {
        const std::string directory = caFile.empty() ? systemTrustSources().directory : std::string();
        curl.easySetopt(handle, CURLOPT_SSL_CTX_DATA, &transfer);
        curl.easySetopt(handle, CURLOPT_CAINFO, caFile.empty() ? nullptr : caFile.c_str());
        curl.easySetopt(handle, CURLOPT_CAPATH, directory.empty() ? nullptr : directory.c_str());
        // libcurl's own cache would keep the first connection's store for
        // the multi and hand it to later connections over the hook's choice.
        curl.easySetopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        return;
    }
    const TrustSources sources = caFile.empty() ? systemTrustSources() : TrustSources{caFile, {}};
    curl.easySetopt(handle, CURLOPT_CAINFO, sources.file.empty() ? nullptr : sources.file.c_str());
    curl.easySetopt(handle, CURLOPT_CAPATH, sources.directory.empty() ? nullptr : sources.directory.c_str());
}

HeaderList requestHeaders(const CurlLibrary& curl, const std::string& method) {
    // No Accept of libcurl's own: the request carries only standard headers.
    curl_slist* list = curl.slistAppend(nullptr, "Accept:");
    if (list != nullptr && (method == "POST" || method == "PUT" || method == "PATCH")) {
        // Servers answer a bodiless POST without a length with 411.
        if (curl_slist* longer = curl.slistAppend(list, "Content-Length: 0"); longer != nullptr) {
            list = longer;
        }
    }
    return HeaderList(list, HeaderListDeleter{&curl});
}

void configure(Transfer& transfer) {
    const CurlDriver& driver = transfer.driver;
    const Exchange& exchange = transfer.exchange;
    CURL* handle = transfer.easy();
    const auto setopt = [&](CURLoption option, auto value) { driver.curl().easySetopt(handle, option, value); };
    const std::string wire = exchange.url.wire();
    setopt(CURLOPT_URL, wire.c_str()); // libcurl copies strings
    setopt(CURLOPT_SHARE, driver.share());
    setopt(CURLOPT_NOSIGNAL, 1L);
    setopt(CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(CURLOPT_FOLLOWLOCATION, 0L);
    setopt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    setopt(CURLOPT_USERAGENT, kUserAgent);
    setopt(CURLOPT_HTTPHEADER, transfer.headers.get());
    setopt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (exchange.method == "GET") {
        setopt(CURLOPT_HTTPGET, 1L);
    } else if (exchange.method == "HEAD") {
        setopt(CURLOPT_NOBODY, 1L);
    } else {
        setopt(CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    }
    if (exchange.method != "HEAD") {
        setopt(CURLOPT_ACCEPT_ENCODING, "gzip");
    }

    const auto proxy =
        proxyFor(ProxyEnvironment::fromProcess(), exchange.url.secure(), exchange.url.host, exchange.url.port);
    // An empty proxy also stops libcurl from reading the environment itself.
    setopt(CURLOPT_PROXY, proxy ? proxy->c_str() : "");

    setopt(CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(CURLOPT_SSL_VERIFYHOST, 2L);
    configureTrust(transfer);

    setopt(CURLOPT_TIMEOUT_MS, millisecondsUntil(exchange.deadline, std::chrono::hours(24)));
    setopt(CURLOPT_CONNECTTIMEOUT_MS, millisecondsUntil(exchange.deadline, kConnectLimit));
    setopt(CURLOPT_TCP_KEEPALIVE, 1L);
    setopt(CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveInterval.count()));
    setopt(CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
    setopt(CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionLimit.count()));

    setopt(CURLOPT_ERRORBUFFER, transfer.errorBuffer.data());
    setopt(CURLOPT_HEADERFUNCTION, &onHeader);
    setopt(CURLOPT_HEADERDATA, &transfer);
    setopt(CURLOPT_WRITEFUNCTION, &onBody);
    setopt(CURLOPT_WRITEDATA, &transfer);
    setopt(CURLOPT_NOPROGRESS, 0L);
    setopt(CURLOPT_XFERINFOFUNCTION, &onProgress);
    setopt(CURLOPT_XFERINFODATA, &transfer);
}

base::Result<Head> outcomeOf(Transfer& transfer, CURLcode code) {
    const Exchange& exchange = transfer.exchange;
    if (transfer.endedAtHead || (code == CURLE_OK && transfer.head.statusCode != 0)) {
        return Head{transfer.head.statusCode, std::move(transfer.head.location), std::move(transfer.body),
                    transfer.headAt};
    }
    if (exchange.stop.stop_requested()) {
        return base::Error{kCanceled};
    }
    // libcurl's own timer may fire a hair before the deadline it was given.
    if (code == CURLE_OPERATION_TIMEDOUT && base::Clock::now() + std::chrono::milliseconds(50) >= exchange.deadline) {
        return base::Error{kDeadlineExceeded};
    }
    if (transfer.bodyTooLarge) {
        return base::Error{"response body larger than " + std::to_string(exchange.maxBodyBytes) + " bytes"};
    }
    if (code == CURLE_OK) {
        return base::Error{"malformed HTTP response"};
    }
    if (code == CURLE_FAILED_INIT) {
        return base::Error{"cannot start the request"};
    }
    const std::string detail(transfer.errorBuffer.data());
    return base::Error{detail.empty() ? std::string(transfer.driver.curl().easyStrerror(code)) : detail};
}

void Transfer::reportHead() {
    reported = true;
    auto call = std::move(done);
    done = nullptr;
    // Runs inside a libcurl callback, which no exception may cross.
    try {
        call(Head{head.statusCode, head.location, {}, headAt});
    } catch (const std::exception& error) {
        base::logLine(std::string("http: a completion failed: ") + error.what());
    } catch (...) {
        base::logLine("http: a completion failed");
    }
}

void Transfer::finished(CURLcode result, bool canceled) {
    if (reported) {
        return; // the exchange has its outcome; this was the rest of the body
    }
    auto outcome = canceled ? base::Result<Head>(base::Error{kCanceled}) : outcomeOf(*this, result);
    auto call = std::move(done);
    done = nullptr;
    call(std::move(outcome));
}

} // namespace

void startSendOnce(Exchange exchange, HeadDone done) {
    if (exchange.lean) {
        return done(sendOnceLean(exchange));
    }
    startSendOnceWithCurl(std::move(exchange), std::move(done));
}

void startSendOnceWithCurl(Exchange exchange, HeadDone done) {
    auto driver = CurlDriver::forHost(exchange.url.secure(), exchange.url.host, exchange.url.port);
    if (!driver) {
        return done(base::Error{driver.error()});
    }
    auto transfer = std::make_shared<Transfer>(**driver, std::move(exchange), std::move(done));
    if (transfer->easy() == nullptr) {
        return transfer->finished(CURLE_FAILED_INIT, false);
    }
    transfer->headers = requestHeaders((*driver)->curl(), transfer->exchange.method);
    configure(*transfer);
    // Hooked before the driver sees the transfer: a stop that comes before
    // the driver adds it is seen there (stopRequested), a later one by the
    // cancel, which the driver takes after the add.
    if (transfer->exchange.stop.stop_possible()) {
        std::weak_ptr<CurlTransfer> weak = transfer;
        CurlDriver* carrier = *driver;
        transfer->stopHook.emplace(transfer->exchange.stop,
                                   std::function<void()>([carrier, weak] { carrier->cancel(weak); }));
    }
    (*driver)->add(std::move(transfer));
}

} // namespace kestrune::web::http

namespace kestrune::web {

base::Status prepareHttpClient() {
    if (auto started = http::CurlDriver::prepare(); !started) {
        return started;
    }
    if (auto roots = http::processTrustStores().storeFor(http::systemTrustSources()); !roots) {
        return base::Error{roots.error()};
    }
    return {};
}

} // namespace kestrune::web
