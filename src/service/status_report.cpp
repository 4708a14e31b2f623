#include "service/status_report.h"

#include <nlohmann/json.hpp>

namespace kestrune::service {
namespace {

// The agent's own report (see the session's status record); a report that
// does not parse counts as none.
nlohmann::json agentReport(const StatusFacts& facts) {
    if (facts.channel.answer != StatusAnswer::answered) {
        return nullptr;
    }
    auto report = nlohmann::json::parse(facts.channel.report, nullptr, false);
    return report.is_object() ? report : nlohmann::json(nullptr);
}

bool agentRuns(const StatusFacts& facts) {
    return facts.agentProcess.has_value() || facts.service.running || facts.channel.answer != StatusAnswer::notServing;
}

int exitCodeFor(const StatusFacts& facts, const nlohmann::json& report) {
    if (!agentRuns(facts)) {
        return 3;
    }
    return report.is_object() && report.value("connected", false) ? 0 : 1;
}

std::string text(const nlohmann::json& report, const char* key) {
    const auto it = report.find(key);
    return it != report.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string timeOrNever(const nlohmann::json& report, const char* key) {
    const std::string when = text(report, key);
    return when.empty() ? "never" : when;
}

std::uint64_t count(const nlohmann::json& report, const char* key) {
    const auto it = report.find(key);
    return it != report.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string serviceLine(const StatusFacts& facts) {
    std::string line = "service " + facts.serviceName + ": ";
    if (!facts.service.installed) {
        return line + "not installed\n";
    }
    line += "installed";
    if (!facts.service.binaryPath.empty()) {
        line += " (" + facts.service.binaryPath + ")";
    }
    if (!facts.service.state.empty()) {
        line += ", " + facts.service.state;
    }
    return line + "\n";
}

std::string agentLine(const StatusFacts& facts) {
    if (!agentRuns(facts)) {
        return "agent: not running\n";
    }
    if (!facts.agentProcess || *facts.agentProcess == 0) {
        return "agent: running\n";
    }
    return "agent: running, process " + std::to_string(*facts.agentProcess) + "\n";
}

std::string sessionLines(const StatusFacts& facts, const nlohmann::json& report) {
    if (!report.is_object()) {
        switch (facts.channel.answer) {
        case StatusAnswer::refused:
            return "session: unknown (" + facts.channel.failure + ")\n";
        case StatusAnswer::answered:
            return "session: unknown (the agent's report does not parse)\n";
        case StatusAnswer::notServing:
            break;
        }
        return "session: unknown (no answer from the agent: " + facts.channel.failure + ")\n";
    }
    std::string lines;
    const std::string url = text(report, "url");
    if (report.value("connected", false)) {
        lines += "session: connected to " + url + " since " + timeOrNever(report, "since") + "\n";
    } else {
        lines += "session: not connected" + (url.empty() ? std::string() : " to " + url);
        const std::string error = text(report, "last_error");
        lines += error.empty() ? std::string(" (no attempt has ended yet)\n")
                               : "; last error at " + timeOrNever(report, "last_error_at") + ": " + error + "\n";
    }
    lines += "assignments: " + std::to_string(count(report, "assignments")) + " running\n";
    lines += "results: " + std::to_string(count(report, "results_sent")) + " sent, " +
             std::to_string(count(report, "results_dropped")) + " dropped since " + timeOrNever(report, "started") +
             "\n";
    lines += "last sweep: " + timeOrNever(report, "last_sweep") + "\n";
    lines += "last inventory: " + timeOrNever(report, "last_inventory") + "\n";
    lines += "version: " + text(report, "version") + "\n";
    return lines;
}

} // namespace

StatusOutput statusText(const StatusFacts& facts) {
    const nlohmann::json report = agentReport(facts);
    std::string out = serviceLine(facts) + agentLine(facts);
    if (agentRuns(facts)) {
        out += sessionLines(facts, report);
    }
    return {out, exitCodeFor(facts, report)};
}

StatusOutput statusJson(const StatusFacts& facts) {
    const nlohmann::json report = agentReport(facts);
    nlohmann::json object = {
        {"service", facts.serviceName},
        {"installed", facts.service.installed},
        {"state", facts.service.state},
        {"path", facts.service.binaryPath},
        {"running", agentRuns(facts)},
        {"process", facts.agentProcess.value_or(0)},
        {"agent", report},
    };
    if (agentRuns(facts) && !report.is_object()) {
        object["agent_error"] = facts.channel.failure;
    }
    return {object.dump() + "\n", exitCodeFor(facts, report)};
}

} // namespace kestrune::service
