#pragma once

// Drives an asynchronous WebSocketConnection from a test's own thread: the
// connection runs on a small pool of its own (two threads, as the engine has
// several), every call is posted to the executor it was dialed on, and what
// it hands its handlers is queued for the test to wait on. A test then reads
// and writes as if the connection blocked, and still exercises the
// asynchronous interface the session uses.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.h"
#include "web/websocket.h"

namespace kestrune::testing {

class DrivenConnection {
public:
    // Dials on a pool of the driver's own; started at once (reading, its
    // silence bound running) unless `start` is false.
    static base::Result<std::unique_ptr<DrivenConnection>>
    dial(const std::string& url, const web::WebSocketDialOptions& options = {}, bool start = true) {
        std::unique_ptr<DrivenConnection> driven(new DrivenConnection());
        auto dialed = web::dialWebSocket(driven->strand_, url, options);
        if (!dialed) {
            return base::Error{dialed.error()};
        }
        driven->conn_ = std::move(dialed).value();
        if (start) {
            driven->start();
        }
        return driven;
    }

    ~DrivenConnection() {
        if (conn_) {
            close();
            if (started_) {
                std::unique_lock lock(mu_);
                changed_.wait_for(lock, std::chrono::seconds(30), [&] { return end_.has_value(); });
            }
            conn_.reset();
        }
        pool_.join();
    }
    DrivenConnection(const DrivenConnection&) = delete;
    DrivenConnection& operator=(const DrivenConnection&) = delete;

    void start() {
        started_ = true;
        onConnection([this](web::WebSocketConnection& conn) {
            conn.start(
                [this](std::string message) {
                    std::lock_guard lock(mu_);
                    messages_.push_back(std::move(message));
                    changed_.notify_all();
                },
                [this](base::Error why) {
                    std::lock_guard lock(mu_);
                    end_ = std::move(why.message);
                    changed_.notify_all();
                });
        });
    }

    // The next message, else why the connection ended; "nothing within N ms"
    // when neither has come by `wait`.
    base::Result<std::string> read(std::chrono::milliseconds wait = std::chrono::seconds(30)) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, wait, [&] { return !messages_.empty() || end_.has_value(); });
        if (!messages_.empty()) {
            std::string message = std::move(messages_.front());
            messages_.pop_front();
            return message;
        }
        if (end_) {
            return base::Error{*end_};
        }
        return base::Error{"nothing within " + std::to_string(wait.count()) + " ms"};
    }

    // Why the connection ended, once it has within `wait`.
    std::optional<std::string> endWithin(std::chrono::milliseconds wait) {
        std::unique_lock lock(mu_);
        changed_.wait_for(lock, wait, [&] { return end_.has_value(); });
        return end_;
    }

    base::Status writeTexts(std::vector<std::string> messages, std::chrono::milliseconds deadline) {
        auto written = std::make_shared<std::promise<base::Status>>();
        auto outcome = written->get_future();
        onConnection([messages = std::move(messages), deadline, written](web::WebSocketConnection& conn) mutable {
            conn.write(std::move(messages), deadline, [written](base::Status status) { written->set_value(status); });
        });
        return outcome.get();
    }
    base::Status writeText(std::string_view message, std::chrono::milliseconds deadline) {
        return writeTexts({std::string(message)}, deadline);
    }

    void ping() {
        onConnection([](web::WebSocketConnection& conn) { conn.ping(); });
    }
    void close() {
        onConnection([](web::WebSocketConnection& conn) { conn.close(); });
    }
    void closeGracefully(std::uint16_t code, std::chrono::milliseconds deadline) {
        onConnection([code, deadline](web::WebSocketConnection& conn) { conn.closeGracefully(code, deadline); });
    }

    web::WebSocketConnection& connection() { return *conn_; }
    // Whether the caller runs on the connection's executor.
    bool onExecutor() const { return strand_.running_in_this_thread(); }
    // Posts `call` to the connection's executor.
    template <class Call>
    void onConnection(Call call) {
        boost::asio::post(strand_, [conn = conn_, call = std::move(call)]() mutable { call(*conn); });
    }

private:
    DrivenConnection() = default;

    boost::asio::thread_pool pool_{2};
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_ =
        boost::asio::make_strand(pool_.get_executor());
    std::shared_ptr<web::WebSocketConnection> conn_;
    bool started_ = false;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<std::string> messages_;
    std::optional<std::string> end_;
};

} // namespace kestrune::testing
