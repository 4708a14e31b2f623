#include "web/http_curl_driver_linux.h"

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"

namespace kestrune::web::http {
namespace {

// Idle connections the multi keeps for reuse, across all hosts.
constexpr long kCachedConnections = 100;
// How long the thread waits with nothing to do; libcurl's own timers and a
// wake-up end the wait sooner.
constexpr int kIdleWaitMs = 60000;

// A completion's failure stays on the driver's thread, which carries the rest.
void notify(CurlTransfer& transfer, CURLcode result, bool canceled) {
    try {
        transfer.finished(result, canceled);
    } catch (const std::exception& error) {
        base::logLine(std::string("http: a completion failed: ") + error.what());
    } catch (...) {
        base::logLine("http: a completion failed");
    }
}

} // namespace

base::Result<CurlDriver*> CurlDriver::instance() {
    static const base::Result<CurlDriver*> started = []() -> base::Result<CurlDriver*> {
        auto loaded = curlLibrary();
        if (!loaded) {
            return base::Error{loaded.error()};
        }
        const CurlLibrary& curl = **loaded;
        curl.globalInit(CURL_GLOBAL_DEFAULT);
        CURLM* multi = curl.multiInit();
        CURLSH* share = curl.shareInit();
        if (multi == nullptr || share == nullptr) {
            return base::Error{"cannot create the HTTP client's handles"};
        }
        // Never destroyed, like its thread (see instance()).
        auto* driver = new CurlDriver(curl, multi, share);
        try {
            std::thread([driver] { driver->run(); }).detach();
        } catch (const std::system_error& error) {
            return base::Error{std::string("cannot start the HTTP client's thread: ") + error.what()};
        }
        return driver;
    }();
    return started;
}

CurlDriver::CurlDriver(const CurlLibrary& curl, CURLM* multi, CURLSH* share)
    : curl_(curl), multi_(multi), share_(share) {
    curl_.shareSetopt(share_, CURLSHOPT_LOCKFUNC, &CurlDriver::lock);
    curl_.shareSetopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlDriver::unlock);
    curl_.shareSetopt(share_, CURLSHOPT_USERDATA, this);
    curl_.shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_.shareSetopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_.multiSetopt(multi_, CURLMOPT_MAXCONNECTS, kCachedConnections);
}

// The share's data is touched by the driver's thread and by libcurl's
// resolver threads, so it keeps its locks.
void CurlDriver::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlDriver*>(self)->shareLocks_.at(static_cast<std::size_t>(data)).lock();
}

void CurlDriver::unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlDriver*>(self)->shareLocks_.at(static_cast<std::size_t>(data)).unlock();
}

void CurlDriver::add(std::shared_ptr<CurlTransfer> transfer) {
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
