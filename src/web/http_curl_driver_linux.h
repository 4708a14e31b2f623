#pragma once

// The threads that carry every libcurl transfer of the process. Each driver
// is one multi handle and one thread waiting in curl_multi_poll for all of
// its transfers' sockets and timers at once; a transfer in flight is an easy
// handle in a multi, never a thread. Plain HTTP has a driver of its own, so
// it never waits behind TLS work, and HTTPS is spread over a few more (a
// burst of handshakes is CPU work that one thread would queue). A host's
// transfers go to the same driver while it is not busier than the others,
// so they find that multi's cached connections; name resolutions and TLS
// sessions are shared by all drivers. A driver's thread starts with the
// first transfer it is needed for, so an agent without HTTP checks runs none.

#include <array>
#include <atomic>
#include <memory>
#include <string>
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

// Name resolutions and TLS sessions every driver's transfers share; the
// share's data is touched by every driver's thread and by libcurl's resolver
// threads, so it keeps its locks.
class CurlShare {
public:
    CurlShare(const CurlLibrary& curl, CURLSH* share);
    CURLSH* handle() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
    static void unlock(CURL*, curl_lock_data data, void* self);
    CURLSH* share_;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

class CurlDriver {
public:
    // The driver for an exchange with this scheme and host, started by this
    // call when it is the first of its kind (or every HTTPS driver running is
    // busy): libcurl is loaded by the first call unless prepare() did it.
    // An error when libcurl cannot be loaded or a needed first driver cannot
    // start. Never destroyed: transfers may be in flight while the process
    // exits.
    static base::Result<CurlDriver*> forHost(bool secure, const std::string& host, int port);
    // Loads libcurl and sets up what the drivers share, so the first exchange
    // pays for none of it; starts no thread.
    static base::Status prepare();
    // Drivers whose threads run, plain (0 or 1) or HTTPS.
    static int runningDrivers(bool secure);
    // The most HTTPS drivers the process runs.
    static int maxTlsDrivers();
    // Transfers every running HTTPS driver carries before the next one
    // starts: an idle or lightly loaded agent keeps one TLS thread, and a
    // burst of handshakes that queues on it brings the next.
    static constexpr int kBusyLoad = 8;

    const CurlLibrary& curl() const { return curl_; }
    CURLSH* share() const { return share_.handle(); }
    // Transfers handed to this driver and not yet finished.
    int load() const { return load_.load(std::memory_order_relaxed); }

    // Hands a prepared transfer to the driver's thread; safe from any thread.
    void add(std::shared_ptr<CurlTransfer> transfer);
    // Ends a transfer that is still in flight, from any thread; one that has
    // finished already is left alone.
    void cancel(std::weak_ptr<CurlTransfer> transfer);

    CurlDriver(const CurlDriver&) = delete;
    CurlDriver& operator=(const CurlDriver&) = delete;

private:
    CurlDriver(const CurlLibrary& curl, CURLM* multi, const CurlShare& share, long cachedConnections);
    friend struct CurlDrivers;

    void run();
    void startAdded(std::vector<std::shared_ptr<CurlTransfer>> added);
    void endCanceled(const std::vector<std::weak_ptr<CurlTransfer>>& canceled);
    void endFinished();
    void end(CURL* easy, CURLcode result, bool canceled);
    void notify(CurlTransfer& transfer, CURLcode result, bool canceled);

    const CurlLibrary& curl_;
    CURLM* multi_;
    const CurlShare& share_;
    std::atomic<int> load_{0};

    std::mutex requestsMutex_;
    std::vector<std::shared_ptr<CurlTransfer>> added_;
    std::vector<std::weak_ptr<CurlTransfer>> canceled_;

    // The driver's thread alone: every transfer in the multi, by easy handle.
    std::unordered_map<CURL*, std::shared_ptr<CurlTransfer>> inFlight_;
};

} // namespace kestrune::web::http
