#pragma once

// The one thread that ends WinHTTP exchanges at their deadlines and on their
// stops. WinHTTP's own time limits do not hold everywhere (Wine honours
// neither the receive limit nor a close of a silent request's handle in
// synchronous mode), so every exchange keeps its deadline here: a waiting
// exchange is an entry in a map, never a thread.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace kestrune::web::http {

class Expiring {
public:
    virtual ~Expiring() = default;
    // Called on the expiry thread at the deadline, or soon after `expireSoon`.
    virtual void expire() = 0;
};

class ExpiryThread {
public:
    // Started by the first call; never destroyed (exchanges may be in flight
    // while the process exits).
    static base::Result<ExpiryThread*> instance();

    using Key = std::pair<base::Clock::time_point, std::uint64_t>;
    // `target` expires at `deadline` unless `cancel(key)` comes first or it
    // is gone by then.
    Key expireAt(base::Clock::time_point deadline, std::weak_ptr<Expiring> target);
    void cancel(const Key& key);
    // Safe from any thread, also from a stop callback: it only queues.
    void expireSoon(std::weak_ptr<Expiring> target);

    ExpiryThread(const ExpiryThread&) = delete;
    ExpiryThread& operator=(const ExpiryThread&) = delete;

private:
    ExpiryThread() = default;
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t nextKey_ = 0;
    std::map<Key, std::weak_ptr<Expiring>> deadlines_;
    std::vector<std::weak_ptr<Expiring>> soon_;
};

} // namespace kestrune::web::http
