#include "agent/program.h"

#include <thread>

#include "agent/sender_adapter.h"
#include "platform/log.h"
#include "platform/service.h"

namespace kestrune::agent {

program::program(Settings settings, ProgramOptions options)
    : settings_(std::move(settings)), options_(std::move(options)) {}

void program::Start() {
    // Detached: the process ends when the service host returns, without
    // waiting for the agent's threads.
    std::thread([this] {
        if (platform::Status status = run(); !status) {
            platform::logLine(status.error());
            platform::exitProcess(1);
        }
    }).detach();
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

platform::Status program::run() {
    if (settings_.token.empty()) {
        return platform::Error{"AGENT_TOKEN is required"};
    }
    const platform::Scope ctx;
    {
        std::lock_guard lock(mu_);
        cancel_ = ctx;
    }

    // The scheduler sends through the client, which exists before the first
    // assignment list can arrive (it comes over the client's own session).
    ws::Client* session = nullptr;
    Scheduler scheduler(
        ctx, [&session](protocol::AgentToServerMessage message) { session->Send(std::move(message)); },
        options_.scheduler);

    auto client = ws::NewClient(
        settings_.wsURL, settings_.token,
        [&scheduler](std::vector<protocol::AgentAssignmentConfig> assignments) {
            scheduler.onConfig(std::move(assignments));
        },
        options_.client);
    session = client.get();
    {
        std::lock_guard lock(mu_);
        client_ = client.get();
    }

    wsSenderAdapter adapter(*client);
    auto scanner = scan::NewScanner(adapter, options_.scan.value_or(scan::DefaultScanConfig()));
    std::jthread scannerTask([&scanner, &ctx] { scanner->Run(ctx.token()); });

    client->Run(ctx);

    // Wind down in reverse order: nothing may reach the client once it goes.
    ctx.cancel();
    scannerTask.join();
    {
        std::lock_guard lock(mu_);
        client_ = nullptr;
    }
    return {};
}

} // namespace kestrune::agent
