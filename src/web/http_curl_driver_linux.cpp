#include "web/http_curl_driver_linux.h"

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "os/thread_name.h"

namespace kestrune::web::http {
namespace {

// Idle connections kept for reuse, across all hosts and drivers.
constexpr long kCachedConnections = 100;
// HTTPS drivers: at most as many as the check engine may have threads. More
// threads buy handshakes in parallel; past the cores, only contention.
constexpr unsigned kMaxTlsDrivers = 4;
// How many more transfers than the least busy driver a host's own driver may
// carry before the host's next transfer goes to that one instead.
constexpr int kSpillMargin = 4;
// How long the thread waits with nothing to do; libcurl's own timers and a
// wake-up end the wait sooner.
constexpr int kIdleWaitMs = 60000;

unsigned tlsDriverCount() { return std::clamp(std::thread::hardware_concurrency(), 1U, kMaxTlsDrivers); }

} // namespace

// Every driver of the process. libcurl, the share and the sizes are set up
// once (by prepareHttpClient or the first exchange); a driver's multi and
// thread only when its first transfer comes: the plain driver with the first
// plain exchange, the first HTTPS driver with the first HTTPS exchange, and
// each further one while every running HTTPS driver is busy. A driver, once
// started, stays; slots fill in order and are published by `tlsRunning`.
struct CurlDrivers {
    CurlDrivers(const CurlLibrary& library, const CurlShare& shared, unsigned tlsLimit)
        : curl(library), share(shared), tlsMax(tlsLimit),
          cachedPerDriver(std::max(1L, kCachedConnections / static_cast<long>(1 + tlsLimit))) {}

    const CurlLibrary& curl;
    const CurlShare& share;
    const unsigned tlsMax;
    const long cachedPerDriver;

    std::mutex startMutex; // one start at a time; reads take the atomics
    std::atomic<CurlDriver*> plain{nullptr};
    std::array<std::atomic<CurlDriver*>, kMaxTlsDrivers> tls{};
    std::atomic<unsigned> tlsRunning{0};

    static const base::Result<CurlDrivers*>& process() {
        static const base::Result<CurlDrivers*> prepared = []() -> base::Result<CurlDrivers*> {
            auto loaded = curlLibrary();
            if (!loaded) {
                return base::Error{loaded.error()};
            }
            const CurlLibrary& library = **loaded;
            library.globalInit(CURL_GLOBAL_DEFAULT);
            CURLSH* shareHandle = library.shareInit();
            if (shareHandle == nullptr) {
                return base::Error{"cannot create the HTTP client's handles"};
            }
            // Never destroyed, like the drivers' threads (see forHost()).
            return new CurlDrivers(library, *new CurlShare(library, shareHandle), tlsDriverCount());
        }();
        return prepared;
    }

    // A new driver with its thread running, or why there is none.
    base::Result<CurlDriver*> startDriver(const char* threadName) {
        CURLM* multi = curl.multiInit();
        if (multi == nullptr) {
            return base::Error{"cannot create the HTTP client's handles"};
        }
        auto* driver = new CurlDriver(curl, multi, share, cachedPerDriver);
        try {
            std::thread([driver, threadName] {
                os::nameThisThread(threadName);
                driver->run();
            }).detach();
        } catch (const std::system_error& error) {
            delete driver;
            curl.multiCleanup(multi);
            std::string message = std::string("cannot start the HTTP client's thread: ") + error.what();
            base::logLine("http: " + message);
            return base::Error{std::move(message)};
        }
        return driver;
    }

    base::Result<CurlDriver*> plainDriver() {
        if (CurlDriver* running = plain.load(std::memory_order_acquire); running != nullptr) {
            return running;
        }
        std::lock_guard lock(startMutex);
        if (CurlDriver* running = plain.load(std::memory_order_acquire); running != nullptr) {
            return running;
        }
        auto started = startDriver("http-plain");
        if (started) {
            plain.store(*started, std::memory_order_release);
        }
        return started;
    }

    // The HTTPS driver in slot `index`, started unless another thread started
    // it (or a later one) first.
    base::Result<CurlDriver*> tlsDriver(unsigned index) {
        static constexpr std::array<const char*, kMaxTlsDrivers> kNames{"http-tls-1", "http-tls-2", "http-tls-3",
                                                                        "http-tls-4"};
        std::lock_guard lock(startMutex);
        if (tlsRunning.load(std::memory_order_acquire) > index) {
            return tls[index].load(std::memory_order_relaxed);
        }
        auto started = startDriver(kNames[index]);
        if (started) {
            tls[index].store(*started, std::memory_order_relaxed);
            tlsRunning.store(index + 1, std::memory_order_release);
        }
        return started;
    }

    base::Result<CurlDriver*> pick(bool secure, const std::string& host, int port) {
        if (!secure) {
            return plainDriver();
        }
        const unsigned running = tlsRunning.load(std::memory_order_acquire);
        if (running == 0) {
            return tlsDriver(0);
        }
        const auto begin = tls.begin();
        const auto end = tls.begin() + running;
        CurlDriver* idlest =
            std::min_element(begin, end, [](const auto& a, const auto& b) {
                return a.load(std::memory_order_relaxed)->load() < b.load(std::memory_order_relaxed)->load();
            })->load(std::memory_order_relaxed);
        if (running < tlsMax && idlest->load() >= CurlDriver::kBusyLoad) {
            // A driver that cannot start is logged; the running ones carry on.
            if (auto added = tlsDriver(running)) {
                return *added;
            }
        }
        CurlDriver* own =
            tls[std::hash<std::string>{}(host + ':' + std::to_string(port)) % running].load(std::memory_order_relaxed);
        return own->load() > idlest->load() + kSpillMargin ? idlest : own;
    }
};

base::Result<CurlDriver*> CurlDriver::forHost(bool secure, const std::string& host, int port) {
    const auto& drivers = CurlDrivers::process();
    if (!drivers) {
        return base::Error{drivers.error()};
    }
    return (*drivers)->pick(secure, host, port);
}

base::Status CurlDriver::prepare() {
    const auto& drivers = CurlDrivers::process();
    if (!drivers) {
        return base::Error{drivers.error()};
    }
    return {};
}

int CurlDriver::maxTlsDrivers() { return static_cast<int>(tlsDriverCount()); }

int CurlDriver::runningDrivers(bool secure) {
    const auto& drivers = CurlDrivers::process();
    if (!drivers) {
        return 0;
    }
    if (!secure) {
        return (*drivers)->plain.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    }
    return static_cast<int>((*drivers)->tlsRunning.load(std::memory_order_acquire));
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
