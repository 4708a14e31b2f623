#include "web/http_curl_driver_linux.h"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"

namespace kestrune::web::http {
namespace {

// Idle connections kept for reuse, across all hosts and drivers.
constexpr long kCachedConnections = 100;
// HTTPS drivers: as many as the check engine has threads. More threads buy
// handshakes in parallel; past the cores, only contention.
constexpr unsigned kMaxTlsDrivers = 4;
// How many more transfers than the least busy driver a host's own driver may
// carry before the host's next transfer goes to that one instead.
constexpr int kSpillMargin = 4;
// How long the thread waits with nothing to do; libcurl's own timers and a
// wake-up end the wait sooner.
constexpr int kIdleWaitMs = 60000;

unsigned tlsDriverCount() { return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxTlsDrivers); }

} // namespace

// Every driver of the process: the plain one first, then the HTTPS ones.
struct CurlDrivers {
    const CurlShare* share = nullptr;
    std::vector<CurlDriver*> all;

    static const base::Result<CurlDrivers>& process() {
        static const base::Result<CurlDrivers> started = []() -> base::Result<CurlDrivers> {
            auto loaded = curlLibrary();
            if (!loaded) {
                return base::Error{loaded.error()};
            }
            const CurlLibrary& curl = **loaded;
            curl.globalInit(CURL_GLOBAL_DEFAULT);
            CURLSH* shareHandle = curl.shareInit();
            if (shareHandle == nullptr) {
                return base::Error{"cannot create the HTTP client's handles"};
            }
            CurlDrivers drivers;
            // Never destroyed, like the drivers' threads (see forHost()).
            drivers.share = new CurlShare(curl, shareHandle);
            const unsigned count = 1 + tlsDriverCount();
            for (unsigned i = 0; i < count; ++i) {
                CURLM* multi = curl.multiInit();
                if (multi == nullptr) {
                    return base::Error{"cannot create the HTTP client's handles"};
                }
                auto* driver = new CurlDriver(curl, multi, *drivers.share, std::max(1L, kCachedConnections / count));
                try {
                    std::thread([driver] { driver->run(); }).detach();
                } catch (const std::system_error& error) {
                    return base::Error{std::string("cannot start the HTTP client's thread: ") + error.what()};
                }
                drivers.all.push_back(driver);
            }
            return drivers;
        }();
        return started;
    }

    CurlDriver* pick(bool secure, const std::string& host, int port) const {
        if (!secure || all.size() == 1) {
            return all.front();
        }
        const std::size_t tls = all.size() - 1;
        CurlDriver* own = all[1 + std::hash<std::string>{}(host + ':' + std::to_string(port)) % tls];
        CurlDriver* idlest = *std::min_element(all.begin() + 1, all.end(),
                                               [](const auto* a, const auto* b) { return a->load() < b->load(); });
        return own->load() > idlest->load() + kSpillMargin ? idlest : own;
    }
};

base::Result<CurlDriver*> CurlDriver::forHost(bool secure, const std::string& host, int port) {
    const auto& drivers = CurlDrivers::process();
    if (!drivers) {
        return base::Error{drivers.error()};
    }
    return drivers->pick(secure, host, port);
}

base::Status CurlDriver::start() {
    const auto& drivers = CurlDrivers::process();
    if (!drivers) {
        return base::Error{drivers.error()};
    }
    return {};
}

CurlShare::CurlShare(const CurlLibrary& curl, CURLSH* share) : share_(share) {
    curl.shareSetopt(share_, CURLSHOPT_LOCKFUNC, &CurlShare::lock);
    curl.shareSetopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlShare::unlock);
    curl.shareSetopt(share_, CURLSHOPT_USERDATA, this);
    curl.shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

void CurlShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlShare*>(self)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void CurlShare::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlShare*>(self)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

CurlDriver::CurlDriver(const CurlLibrary& curl, CURLM* multi, const CurlShare& share, long cachedConnections)
    : curl_(curl), multi_(multi), share_(share) {
    curl_.multiSetopt(multi_, CURLMOPT_MAXCONNECTS, cachedConnections);
}

// A completion's failure stays on the driver's thread, which carries the rest.
void CurlDriver::notify(CurlTransfer& transfer, CURLcode result, bool canceled) {
    load_.fetch_sub(1, std::memory_order_relaxed);
    try {
        transfer.finished(result, canceled);
    } catch (const std::exception& error) {
        base::logLine(std::string("http: a completion failed: ") + error.what());
    } catch (...) {
        base::logLine("http: a completion failed");
    }
}

void CurlDriver::add(std::shared_ptr<CurlTransfer> transfer) {
    load_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(requestsMutex_);
        added_.push_back(std::move(transfer));
    }
    curl_.multiWakeup(multi_);
}

void CurlDriver::cancel(std::weak_ptr<CurlTransfer> transfer) {
    {
        std::lock_guard lock(requestsMutex_);
        canceled_.push_back(std::move(transfer));
    }
    curl_.multiWakeup(multi_);
}

void CurlDriver::run() {
    for (;;) {
        std::vector<std::shared_ptr<CurlTransfer>> added;
        std::vector<std::weak_ptr<CurlTransfer>> canceled;
        {
            std::lock_guard lock(requestsMutex_);
            added.swap(added_);
            canceled.swap(canceled_);
        }
        // Added first: a cancel may follow its add within one batch.
        startAdded(std::move(added));
        endCanceled(canceled);
        int running = 0;
        curl_.multiPerform(multi_, &running);
        endFinished();
        curl_.multiPoll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
    }
}

void CurlDriver::startAdded(std::vector<std::shared_ptr<CurlTransfer>> added) {
    for (auto& transfer : added) {
        if (transfer->stopRequested()) {
            notify(*transfer, CURLE_ABORTED_BY_CALLBACK, true);
            continue;
        }
        CURL* easy = transfer->easy();
        if (curl_.multiAddHandle(multi_, easy) != CURLM_OK) {
            notify(*transfer, CURLE_FAILED_INIT, false);
            continue;
        }
        inFlight_.emplace(easy, std::move(transfer));
    }
}

void CurlDriver::endCanceled(const std::vector<std::weak_ptr<CurlTransfer>>& canceled) {
    for (const auto& weak : canceled) {
        auto transfer = weak.lock();
        if (transfer && inFlight_.contains(transfer->easy())) {
            end(transfer->easy(), CURLE_ABORTED_BY_CALLBACK, true);
        }
    }
}

void CurlDriver::endFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_.multiInfoRead(multi_, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            // The message lives in the multi: take what it says before the
            // handle leaves.
            end(message->easy_handle, message->data.result, false);
        }
    }
}

void CurlDriver::end(CURL* easy, CURLcode result, bool canceled) {
    auto found = inFlight_.find(easy);
    if (found == inFlight_.end()) {
        return;
    }
    auto transfer = std::move(found->second);
    inFlight_.erase(found);
    curl_.multiRemoveHandle(multi_, easy);
    notify(*transfer, result, canceled);
}

} // namespace kestrune::web::http
