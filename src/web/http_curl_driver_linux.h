#pragma once

// The thread that carries every libcurl transfer of the process: one multi
// handle, one thread waiting in curl_multi_poll for all of their sockets and
// timers at once. A transfer in flight is an easy handle in the multi, never
// a thread, and every transfer shares the multi's connection cache.

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "web/curl_library_linux.h"
#include "base/result.h"

namespace kestrune::web::http {

// One transfer the driver carries. Everything about it is prepared by its
// owner before `add`; from then on only the driver's thread touches the easy
// handle, until `finished`.
class CurlTransfer {
public:
    virtual ~CurlTransfer() = default;
    virtual CURL* easy() const = 0;
    // True when the transfer should end before it starts (its stop came).
    virtual bool stopRequested() const = 0;
    // Called once on the driver's thread, after the easy handle has left the
    // multi: libcurl's result, or `canceled` when `cancel` ended it first.
    virtual void finished(CURLcode result, bool canceled) = 0;
};

class CurlDriver {
public:
    // The process's driver, started by the first call (libcurl loaded, the
    // thread started); later calls give the same driver or the same error.
    // Never destroyed: transfers may be in flight while the process exits.
    static base::Result<CurlDriver*> instance();

    const CurlLibrary& curl() const { return curl_; }
    // Name resolutions and TLS sessions every transfer shares.
    CURLSH* share() const { return share_; }

    // Hands a prepared transfer to the driver's thread; safe from any thread.
    void add(std::shared_ptr<CurlTransfer> transfer);
    // Ends a transfer that is still in flight, from any thread; one that has
    // finished already is left alone.
    void cancel(std::weak_ptr<CurlTransfer> transfer);

    CurlDriver(const CurlDriver&) = delete;
    CurlDriver& operator=(const CurlDriver&) = delete;

private:
    CurlDriver(const CurlLibrary& curl, CURLM* multi, CURLSH* share);

    void run();
    void startAdded(std::vector<std::shared_ptr<CurlTransfer>> added);
    void endCanceled(const std::vector<std::weak_ptr<CurlTransfer>>& canceled);
    void endFinished();
    void end(CURL* easy, CURLcode result, bool canceled);

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);

    const CurlLibrary& curl_;
    CURLM* multi_;
    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks_;

    std::mutex requestsMutex_;
    std::vector<std::shared_ptr<CurlTransfer>> added_;
    std::vector<std::weak_ptr<CurlTransfer>> canceled_;

    // The driver's thread alone: every transfer in the multi, by easy handle.
    std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> inFlight_;
};

} // namespace kestrune::web::http
