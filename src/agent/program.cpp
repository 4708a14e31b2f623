#include "agent/program.h"

#include <exception>
#include <system_error>
#include <thread>

#include "sysinfo/collector.h"
#include "base/log.h"
#include "engine/engine.h"
#include "service/service.h"
#include "web/http_client.h"
#include "os/thread_name.h"

namespace kestrune::agent {

program::program(Settings settings, ProgramOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

void program::Start() {
    // Detached: the host ends the process once the agent has said goodbye
    // (see awaitStopped), without waiting for threads blocked in the OS.
    try {
        std::thread([this] {
            os::nameThisThread("session");
            base::Status status = base::Error{"agent: run failed"};
            try {
                status = run();
            } catch (const std::exception& error) {
                status = base::Error{std::string("agent: run failed: ") + error.what()};
            }
            if (!status) {
                base::logError(status.error());
                service::exitProcess(1);
            }
        }).detach();
    } catch (const std::system_error& error) {
        base::logError(std::string("agent: cannot start: ") + error.what());
        service::exitProcess(1);
    }
}

bool program::awaitStopped(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return stoppedCv_.wait_for(lock, limit, [&] { return stopped_; });
}

void program::Stop() {
    std::lock_guard lock(mu_);
    if (cancel_) {
        cancel_->cancel();
    }
    if (client_ != nullptr) {
        client_->Stop();
    }
}

namespace {

// The HTTP client set up beside the first dial rather than by the first HTTP
// check, which would otherwise pay for loading it; a machine without its
// library still runs every other check. Joined when the agent winds down:
// the set-up uses OpenSSL, which must not be in use while the process
// tears it down at exit.
class HttpClientSetUp {
public:
    HttpClientSetUp() {
        try {
            thread_ = std::thread([] {
                if (auto prepared = web::prepareHttpClient(); !prepared) {
                    base::logLine("http: " + prepared.error());
                }
            });
        } catch (const std::system_error& error) {
            base::logLine(std::string("http: cannot set the client up: ") + error.what());
        }
    }
    ~HttpClientSetUp() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    HttpClientSetUp(const HttpClientSetUp&) = delete;
    HttpClientSetUp& operator=(const HttpClientSetUp&) = delete;

private:
    std::thread thread_;
};

} // namespace

base::Status program::run() {
    if (settings_.token.empty()) {
        return base::Error{"AGENT_TOKEN is required"};
    }
    const HttpClientSetUp httpClient;
    const base::Scope ctx;
    {
        std::lock_guard lock(mu_);
        cancel_ = ctx;
    }

    // Built in one line, each part from the ones before it: the outbox that
    // everything sends through, the engine every check, timer and sweep
    // waits on, the scheduler, the session that drains the outbox and feeds
    // the scheduler its lists, the scanner. They go in reverse order: the
    // scheduler's runs in flight send into the outbox until the scheduler has
    // drained them, and the engine goes after everything that uses it.
    session::ClientOptions clientOptions = options_.client;
    clientOptions.ipEchoEndpoints = settings_.ipEchoEndpoints;
    clientOptions.outbox = session::outboxFor(clientOptions);
    if (!clientOptions.collectReport) {
        clientOptions.collectReport = sysinfo::CollectSystemReport;
    }
    const std::shared_ptr<session::Outbox> outbox = clientOptions.outbox;
    engine::Engine engine(engine::EngineOptions{.threads = settings_.engineThreads});
    SchedulerOptions schedulerOptions = options_.scheduler;
    schedulerOptions.snmpCommunity = settings_.snmpCommunity;
    schedulerOptions.engine = &engine;
    auto scheduler = std::make_unique<Scheduler>(ctx, *outbox, std::move(schedulerOptions));
    clientOptions.engine = &engine; // the connection runs on a strand of it
    auto client = session::NewClient(
        settings_.wsURL, settings_.token,
        [&scheduler](std::vector<protocol::AgentAssignmentConfig> assignments) {
            scheduler->onConfig(std::move(assignments));
        },
        std::move(clientOptions));
    {
        std::lock_guard lock(mu_);
        client_ = client.get();
    }
    auto scanner = scan::NewScanner(engine, *outbox, options_.scan.value_or(scan::DefaultScanConfig()));
    scanner->start(ctx.token());

    client->Run(ctx);

    // Wind down in reverse order: nothing may reach the client once it goes.
    ctx.cancel();
    scanner.reset(); // a sweep in flight ends on the stop and sends what it found
    scheduler.reset();
    {
        std::lock_guard lock(mu_);
        client_ = nullptr;
    }
    client.reset();
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    stoppedCv_.notify_all();
    return {};
}

} // namespace kestrune::agent
