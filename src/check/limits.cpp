/*
 * Holds assignments to the agent's size limits at two points. takeAssignmentsOverLimit works on a
 * whole list, removing oversized assignments and those beyond the permitted number and returning a
 * down result for each. limitExceeded looks at the settings of a single assignment when it is
 * prepared for its runs, and its text becomes the refusal.
 */
#include "check/limits.h"

#include <array>
#include <string_view>

#include "check/checker.h"
#include "check/settings.h"

namespace kestrune::check {

// Returns the first limit broken, in a fixed order: text settings, hosts, SNMP timeout. Text and
// host limits apply whatever the target type. A value exactly at its limit passes.
std::optional<std::string> limitExceeded(const protocol::AgentAssignmentConfig& a) {
    static constexpr std::array<std::string_view, 3> kTextSettings{"host", "url", "community"};
    for (const auto key : kTextSettings) {
        if (const auto text = textSetting(a.Config, key); text && text->size() > kMaxSettingBytes) {
            return std::string(key) + " is longer than " + std::to_string(kMaxSettingBytes) + " bytes";
        }
    }
    if (const auto* hosts = listSetting(a.Config, "hosts")) {
        // Counts the raw elements, including those that the group check later drops as unusable.
        if (hosts->size() > kMaxGroupHosts) {
            return "hosts: more than " + std::to_string(kMaxGroupHosts) + " hosts";
        }
        for (const auto& host : *hosts) {
            if (host.is_string() && host.get_ref<const std::string&>().size() > kMaxSettingBytes) {
                return "hosts: a host is longer than " + std::to_string(kMaxSettingBytes) + " bytes";
            }
        }
    }
    if (a.TargetType == "snmp") {
        if (const auto timeout = numberSetting(a.Config, "timeoutMs"); timeout && *timeout > kMaxSnmpTimeoutMs) {
            return "timeoutMs: more than " + std::to_string(kMaxSnmpTimeoutMs) + " ms";
        }
    }
    return std::nullopt;
}

// Covers every string and key in the settings, at any depth, and the two identifiers. The error
// names where the excess is and does not repeat the text itself.
std::optional<std::string> oversizedField(const protocol::AgentAssignmentConfig& a) {
    const auto tooLong = [](const std::string& what) {
        return what + " is longer than " + std::to_string(kMaxSettingBytes) + " bytes";
    };
    if (a.AssignmentID.size() > kMaxSettingBytes) {
        return tooLong("assignmentId");
    }
    if (a.TargetID.size() > kMaxSettingBytes) {
        return tooLong("targetId");
    }
    // Walked without recursion: the depth of the settings is the backend's.
    std::vector<std::pair<const protocol::Json*, std::string_view>> pending{{&a.Config, {}}};
    while (!pending.empty()) {
        // Copied before pop_back(), which would leave a reference dangling. Taking from the back
        // makes this depth first, so with several oversized values the one reported need not be
        // the first in the document.
        const auto [value, setting] = pending.back();
        pending.pop_back();
        if (value->is_string() && value->get_ref<const std::string&>().size() > kMaxSettingBytes) {
            return tooLong(setting.empty() ? std::string("a setting") : "setting " + std::string(setting));
        }
        if (value->is_object()) {
            // The name is chosen at the top level and inherited below it: an over-long string in
            // {"auth": {"keys": ["..."]}} is reported as "setting auth".
            for (const auto& [key, inner] : value->items()) {
                if (key.size() > kMaxSettingBytes) {
                    return tooLong("a setting's name");
                }
                // Named by its top-level setting, which an operator can find.
                pending.emplace_back(&inner, setting.empty() && value == &a.Config ? std::string_view(key) : setting);
            }
        } else if (value->is_array()) {
            for (const auto& inner : *value) {
                pending.emplace_back(&inner, setting);
            }
        }
    }
    return std::nullopt;
}

// Size is tested before number, so oversized assignments use up none of the limit. With limit 2
// and A to E, of which B is oversized, A and C stay, and the refusals come back as B, D, E.
std::vector<protocol::CheckResultPayload>
takeAssignmentsOverLimit(std::vector<protocol::AgentAssignmentConfig>& assignments, const std::string& ts,
                         std::size_t limit) {
    std::vector<protocol::CheckResultPayload> refused;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        if (auto why = oversizedField(assignments[i])) {
            refused.push_back(downResult(assignments[i], ts, std::move(*why)));
            continue;
        }
        // Closes the gaps in place and keeps the order; the test avoids moving an element onto
        // itself while nothing has been refused yet.
        if (kept != i) {
            assignments[kept] = std::move(assignments[i]);
        }
        ++kept;
    }
    if (kept < assignments.size()) {
        assignments.erase(assignments.begin() + static_cast<std::ptrdiff_t>(kept), assignments.end());
        assignments.shrink_to_fit();
    }
    if (assignments.size() <= limit) {
        return refused;
    }
    const std::string error = "assignments: more than " + std::to_string(limit) + " in one config";
    // The subtraction cannot wrap, because the list is known to be longer than `limit` here.
    refused.reserve(refused.size() + assignments.size() - limit);
    for (std::size_t i = limit; i < assignments.size(); ++i) {
        refused.push_back(downResult(assignments[i], ts, error));
    }
    assignments.erase(assignments.begin() + static_cast<std::ptrdiff_t>(limit), assignments.end());
    assignments.shrink_to_fit(); // the settings of the refused ones go now, not with the config
    return refused;
}

} // namespace kestrune::check
