// libcurl transport of the HTTP client, and the choice between it and the
// lean transport. libcurl comes from curl_library_linux.h: loaded by the
// first exchange on this transport, never linked. Each request is an easy
// handle carried by the process's one multi (http_curl_driver_linux.h).

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "web/curl_library_linux.h"
#include "web/http_curl_driver_linux.h"
#include "web/http_status_line.h"
#include "web/http_transport.h"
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

    CurlDriver& driver;
    const Exchange exchange;
    HeadDone done;
    // Declared before the handle that points to them, so freed after it.
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    HeaderList headers;
    EasyHandle handle;
    std::optional<base::StopCallback<std::function<void()>>> stopHook;

    int statusCode = 0;
    std::string location;
    bool endedAtHead = false;
    bool bodyTooLarge = false;
    std::string body;
};

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Ends the transfer at the end of the final head (by refusing the blank
// line) unless the body is wanted: the body of a check's response is never
// downloaded.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer.statusCode = statusCodeOf(line);
        transfer.location.clear();
        return length;
    }
    if (trimmed(line).empty()) {
        if (transfer.statusCode >= 100 && transfer.statusCode < 200) {
            return length; // an interim response; the real head follows
        }
        if (!wantsBody(transfer.exchange, transfer.statusCode, transfer.location)) {
            transfer.endedAtHead = true;
            return 0;
        }
        return length;
    }
    if (startsWithNoCase(line, "location:")) {
        transfer.location = std::string(trimmed(line.substr(9)));
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const size_t length = size * count;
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

    const auto proxy = proxyFor(ProxyEnvironment::fromProcess(), exchange.url.secure(), exchange.url.host,
                                exchange.url.port);
    // An empty proxy also stops libcurl from reading the environment itself.
    setopt(CURLOPT_PROXY, proxy ? proxy->c_str() : "");

    setopt(CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!exchange.trustedCaFile.empty()) {
        setopt(CURLOPT_CAINFO, exchange.trustedCaFile.c_str());
        setopt(CURLOPT_CAPATH, nullptr);
    }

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
    if (transfer.endedAtHead || (code == CURLE_OK && transfer.statusCode != 0)) {
        return Head{transfer.statusCode, std::move(transfer.location), std::move(transfer.body)};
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

void Transfer::finished(CURLcode result, bool canceled) {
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
    auto driver = CurlDriver::instance();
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
