#include "web/http_expiry_windows.h"

#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "os/thread_name.h"

namespace kestrune::web::http {
namespace {

void expireSafely(const std::weak_ptr<Expiring>& weak) {
    auto target = weak.lock();
    if (!target) {
        return;
    }
    try {
        target->expire();
    } catch (const std::exception& error) {
        base::logLine(std::string("http: an expiry failed: ") + error.what());
    } catch (...) {
        base::logLine("http: an expiry failed");
    }
}

} // namespace

base::Result<ExpiryThread*> ExpiryThread::instance() {
    static const base::Result<ExpiryThread*> started = []() -> base::Result<ExpiryThread*> {
        auto* expiry = new ExpiryThread();
        try {
            std::thread([expiry] {
                os::nameThisThread("http-expiry");
                expiry->run();
            }).detach();
        } catch (const std::system_error& error) {
            delete expiry;
            return base::Error{std::string("cannot start the HTTP client's thread: ") + error.what()};
        }
        return expiry;
    }();
    return started;
}

ExpiryThread::Key ExpiryThread::expireAt(base::Clock::time_point deadline, std::weak_ptr<Expiring> target) {
    std::lock_guard lock(mutex_);
    const Key key{deadline, nextKey_++};
    const bool earliest = deadlines_.empty() || key < deadlines_.begin()->first;
    deadlines_.emplace(key, std::move(target));
    if (earliest) {
        changed_.notify_one();
    }
    return key;
}

void ExpiryThread::cancel(const Key& key) {
    std::lock_guard lock(mutex_);
    deadlines_.erase(key);
}

void ExpiryThread::expireSoon(std::weak_ptr<Expiring> target) {
    std::lock_guard lock(mutex_);
    soon_.push_back(std::move(target));
    changed_.notify_one();
}

void ExpiryThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!soon_.empty()) {
            auto due = std::move(soon_);
            soon_.clear();
            lock.unlock();
            for (const auto& target : due) {
                expireSafely(target);
            }
            lock.lock();
            continue;
        }
        if (deadlines_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const auto first = deadlines_.begin();
        if (base::Clock::now() < first->first.first) {
            changed_.wait_until(lock, first->first.first);
            continue;
        }
        auto target = std::move(first->second);
        deadlines_.erase(first);
        lock.unlock();
        expireSafely(target);
        lock.lock();
    }
}

} // namespace kestrune::web::http
