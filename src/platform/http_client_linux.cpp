// libcurl transport of the HTTP client, and the choice between it and the
// lean transport. libcurl comes from curl_library_linux.h: loaded by the
// first exchange on this transport, never linked.

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/curl_library_linux.h"
#include "platform/http_transport.h"
#include "platform/proxy.h"

namespace kestrune::platform::http {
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

// State every request shares: name resolutions and TLS sessions (through a
// share handle, whose locks make it safe across threads) and a pool of idle
// easy handles, each keeping its own open connections for reuse. Connections
// themselves are pooled per handle because libcurl does not support one
// connection cache used by several threads at once.
class Shared {
public:
    // `curl` is the process's one library table, which lives for ever.
    static Shared& instance(const CurlLibrary& curl) {
        // Never destroyed: requests may still run on detached threads while
        // the process exits.
        static Shared* shared = new Shared(curl);
        return *shared;
    }

    const CurlLibrary& curl() const { return curl_; }
    CURLSH* share() const { return share_; }

    EasyHandle take() {
        {
            std::lock_guard lock(poolMutex_);
            if (!idle_.empty()) {
                EasyHandle handle = std::move(idle_.back());
                idle_.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl_.easyInit(), EasyDeleter{&curl_});
    }

    void give(EasyHandle handle) {
        curl_.easyReset(handle.get()); // keeps the handle's live connections
        std::lock_guard lock(poolMutex_);
        if (idle_.size() < kMaxIdleHandles) {
            idle_.push_back(std::move(handle));
        }
    }

private:
    // Each idle handle keeps at most kConnectionsPerHandle connections, so
    // the pool holds at most 100 in all.
    static constexpr std::size_t kMaxIdleHandles = 50;

    explicit Shared(const CurlLibrary& curl) : curl_(curl) {
        curl_.globalInit(CURL_GLOBAL_DEFAULT);
        share_ = curl_.shareInit();
        curl_.shareSetopt(share_, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_.shareSetopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_.shareSetopt(share_, CURLSHOPT_USERDATA, this);
        curl_.shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_.shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
    }

    const CurlLibrary& curl_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex poolMutex_;
    std::vector<EasyHandle> idle_;
};

constexpr long kConnectionsPerHandle = 2;

// Returns a borrowed handle to the pool on every way out.
class PooledHandle {
public:
    explicit PooledHandle(Shared& shared) : shared_(shared), handle_(shared.take()) {}
    ~PooledHandle() {
        if (handle_) {
            shared_.give(std::move(handle_));
        }
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* get() const { return handle_.get(); }

private:
    Shared& shared_;
    EasyHandle handle_;
};

struct Transfer {
    explicit Transfer(const Exchange& forExchange) : exchange(forExchange) {}
    const Exchange& exchange;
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

// "HTTP/1.1 302 Found" or "HTTP/2 200": the code, or 0.
int statusCodeOf(std::string_view line) {
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4) {
        return 0;
    }
    int code = 0;
    for (std::size_t i = blank + 1; i < blank + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') {
            return 0;
        }
        code = code * 10 + (c - '0');
    }
    return code;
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

void configure(Shared& shared, CURL* handle, const Exchange& exchange, Transfer& transfer, curl_slist* headers,
               char* errorBuffer) {
    const auto setopt = [&](CURLoption option, auto value) { shared.curl().easySetopt(handle, option, value); };
    const std::string wire = exchange.url.wire();
    setopt(CURLOPT_URL, wire.c_str()); // libcurl copies strings
    setopt(CURLOPT_SHARE, shared.share());
    setopt(CURLOPT_NOSIGNAL, 1L);
    setopt(CURLOPT_PROTOCOLS_STR, "http,https");
    setopt(CURLOPT_FOLLOWLOCATION, 0L);
    setopt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    setopt(CURLOPT_USERAGENT, kUserAgent);
    setopt(CURLOPT_HTTPHEADER, headers);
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
    setopt(CURLOPT_MAXCONNECTS, kConnectionsPerHandle);

    setopt(CURLOPT_ERRORBUFFER, errorBuffer);
    setopt(CURLOPT_HEADERFUNCTION, &onHeader);
    setopt(CURLOPT_HEADERDATA, &transfer);
    setopt(CURLOPT_WRITEFUNCTION, &onBody);
    setopt(CURLOPT_WRITEDATA, &transfer);
    setopt(CURLOPT_NOPROGRESS, 0L);
    setopt(CURLOPT_XFERINFOFUNCTION, &onProgress);
    setopt(CURLOPT_XFERINFODATA, &transfer);
}

} // namespace

base::Result<Head> sendOnce(const Exchange& exchange) {
    return exchange.lean ? sendOnceLean(exchange) : sendOnceWithCurl(exchange);
}

base::Result<Head> sendOnceWithCurl(const Exchange& exchange) {
    auto loaded = curlLibrary();
    if (!loaded) {
        return base::Error{loaded.error()};
    }
    const CurlLibrary& curl = **loaded;
    Shared& shared = Shared::instance(curl);
    PooledHandle handle(shared);
    if (handle.get() == nullptr) {
        return base::Error{"cannot create a request handle"};
    }
    Transfer transfer(exchange);
    HeaderList headers = requestHeaders(curl, exchange.method);
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    configure(shared, handle.get(), exchange, transfer, headers.get(), errorBuffer.data());

    const CURLcode code = curl.easyPerform(handle.get());
    // The handle goes back to the pool: nothing of this exchange may stay in it.
    curl.easySetopt(handle.get(), CURLOPT_ERRORBUFFER, nullptr);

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
    const std::string detail(errorBuffer.data());
    return base::Error{detail.empty() ? std::string(curl.easyStrerror(code)) : detail};
}

} // namespace kestrune::platform::http
