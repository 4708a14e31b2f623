// libcurl transport of the HTTP client.

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "platform/http_transport.h"
#include "platform/proxy.h"

namespace kestrune::platform::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// State every request shares: name resolutions and TLS sessions (through a
// share handle, whose locks make it safe across threads) and a pool of idle
// easy handles, each keeping its own open connections for reuse. Connections
// themselves are pooled per handle because libcurl does not support one
// connection cache used by several threads at once.
class Shared {
public:
    static Shared& instance() {
        // Never destroyed: requests may still run on detached threads while
        // the process exits.
        static Shared* shared = new Shared();
        return *shared;
    }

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
        return EasyHandle(curl_easy_init());
    }

    void give(EasyHandle handle) {
        curl_easy_reset(handle.get()); // keeps the handle's live connections
        std::lock_guard lock(poolMutex_);
        if (idle_.size() < kMaxIdleHandles) {
            idle_.push_back(std::move(handle));
        }
    }

private:
    // Each idle handle keeps at most kConnectionsPerHandle connections, so
    // the pool holds at most 100 in all.
    static constexpr std::size_t kMaxIdleHandles = 50;

    Shared() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Shared*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Shared*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
    std::mutex poolMutex_;
    std::vector<EasyHandle> idle_;
};

constexpr long kConnectionsPerHandle = 2;

// Returns a borrowed handle to the pool on every way out.
class PooledHandle {
public:
    PooledHandle() : handle_(Shared::instance().take()) {}
    ~PooledHandle() {
        if (handle_) {
            Shared::instance().give(std::move(handle_));
        }
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    CURL* get() const { return handle_.get(); }

private:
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

long millisecondsUntil(Clock::time_point deadline, Clock::duration cap) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    left = std::min(left, std::chrono::ceil<std::chrono::milliseconds>(cap));
    return std::max<long>(1, static_cast<long>(left.count()));
}

HeaderList requestHeaders(const std::string& method) {
    // No Accept of libcurl's own: the request carries only standard headers.
    curl_slist* list = curl_slist_append(nullptr, "Accept:");
    if (list != nullptr && (method == "POST" || method == "PUT" || method == "PATCH")) {
        // Servers answer a bodiless POST without a length with 411.
        if (curl_slist* longer = curl_slist_append(list, "Content-Length: 0"); longer != nullptr) {
            list = longer;
        }
    }
    return HeaderList(list);
}

void configure(CURL* curl, const Exchange& exchange, Transfer& transfer, curl_slist* headers, char* errorBuffer) {
    const std::string wire = exchange.url.wire();
    curl_easy_setopt(curl, CURLOPT_URL, wire.c_str()); // libcurl copies strings
    curl_easy_setopt(curl, CURLOPT_SHARE, Shared::instance().share());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (exchange.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (exchange.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
    }
    if (exchange.method != "HEAD") {
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
    }

    const auto proxy = proxyFor(ProxyEnvironment::fromProcess(), exchange.url.secure(), exchange.url.host,
                                exchange.url.port);
    // An empty proxy also stops libcurl from reading the environment itself.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy ? proxy->c_str() : "");

    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!exchange.trustedCaFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, exchange.trustedCaFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }

    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, millisecondsUntil(exchange.deadline, std::chrono::hours(24)));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, millisecondsUntil(exchange.deadline, kConnectLimit));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveInterval.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleConnectionLimit.count()));
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);

    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
}

} // namespace

Result<Head> sendOnce(const Exchange& exchange) {
    PooledHandle handle;
    if (handle.get() == nullptr) {
        return Error{"cannot create a request handle"};
    }
    Transfer transfer(exchange);
    HeaderList headers = requestHeaders(exchange.method);
    std::array<char, CURL_ERROR_SIZE> errorBuffer{};
    configure(handle.get(), exchange, transfer, headers.get(), errorBuffer.data());

    const CURLcode code = curl_easy_perform(handle.get());
    // The handle goes back to the pool: nothing of this exchange may stay in it.
    curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, nullptr);

    if (transfer.endedAtHead || (code == CURLE_OK && transfer.statusCode != 0)) {
        return Head{transfer.statusCode, std::move(transfer.location), std::move(transfer.body)};
    }
    if (exchange.stop.stop_requested()) {
        return Error{kCanceled};
    }
    // libcurl's own timer may fire a hair before the deadline it was given.
    if (code == CURLE_OPERATION_TIMEDOUT && Clock::now() + std::chrono::milliseconds(50) >= exchange.deadline) {
        return Error{kDeadlineExceeded};
    }
    if (transfer.bodyTooLarge) {
        return Error{"response body larger than " + std::to_string(exchange.maxBodyBytes) + " bytes"};
    }
    if (code == CURLE_OK) {
        return Error{"malformed HTTP response"};
    }
    const std::string detail(errorBuffer.data());
    return Error{detail.empty() ? std::string(curl_easy_strerror(code)) : detail};
}

} // namespace kestrune::platform::http
