#include "service/settings_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace kestrune::service {
namespace {

bool holdsBlankOrControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

struct Authority {
    bool hasUserInfo = false;
    std::string_view host;
    std::string_view port; // empty when none was given
    bool bracketed = false;
};

// Splits "user@host:port" (host may be "[v6]"); false when it cannot.
bool splitAuthority(std::string_view authority, Authority& out) {
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.hasUserInfo = true;
        authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        out.bracketed = true;
        out.host = authority.substr(1, close - 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty()) {
            if (authority.front() != ':') {
                return false;
            }
            out.port = authority.substr(1);
            if (out.port.empty()) {
                return false;
            }
        }
        return true;
    }
    const auto colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        out.port = authority.substr(colon + 1);
        if (out.port.empty()) {
            return false;
        }
    }
    return true;
}

bool hostIsWellFormed(const Authority& authority) {
    if (authority.host.empty()) {
        return false;
    }
    const auto allowed = [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        if (authority.bracketed) {
            return std::isxdigit(byte) != 0 || c == ':' || c == '.' || c == '%' || std::isalnum(byte) != 0;
        }
        return std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || byte >= 0x80;
    };
    return std::all_of(authority.host.begin(), authority.host.end(), allowed);
}

bool portInRange(std::string_view port) {
    if (port.empty()) {
        return true;
    }
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
}

base::Status fault(std::string_view setting, std::string_view what) {
    return base::Error{std::string(setting) + " " + std::string(what)};
}

} // namespace

base::Status checkBackendURL(std::string_view url) {
    constexpr std::string_view kSetting = "BACKEND_WS_URL";
    if (url.empty()) {
        return fault(kSetting, "is empty");
    }
    if (holdsBlankOrControl(url)) {
        return fault(kSetting, "holds white space or a control character");
    }
    const auto schemeEnd = url.find("://");
    const std::string scheme = schemeEnd == std::string_view::npos ? "" : lower(url.substr(0, schemeEnd));
    if (scheme != "ws" && scheme != "wss") {
        return fault(kSetting, "must start with ws:// or wss://");
    }
    std::string_view rest = url.substr(schemeEnd + 3);
    Authority authority;
    if (!splitAuthority(rest.substr(0, rest.find_first_of("/?#")), authority)) {
        return fault(kSetting, "has a malformed host or port");
    }
    if (authority.hasUserInfo) {
        return fault(kSetting, "must not hold user information (user@)");
    }
    if (!hostIsWellFormed(authority)) {
        return fault(kSetting, "has no valid host");
    }
    if (!portInRange(authority.port)) {
        return fault(kSetting, "has a port out of range (1-65535)");
    }
    return base::Status::success();
}

base::Status checkToken(std::string_view token) {
    constexpr std::string_view kSetting = "AGENT_TOKEN";
    if (token.empty()) {
        return fault(kSetting, "is empty");
    }
    if (holdsBlankOrControl(token)) {
        return fault(kSetting, "holds white space or a control character");
    }
    return base::Status::success();
}

base::Status checkProxyURL(std::string_view url, std::string_view setting) {
    if (holdsBlankOrControl(url)) {
        return fault(setting, "holds white space or a control character");
    }
    std::string_view rest = url;
    if (const auto schemeEnd = url.find("://"); schemeEnd != std::string_view::npos) {
        static constexpr std::array<std::string_view, 6> kSchemes{"http",    "https",  "socks4",
                                                                  "socks4a", "socks5", "socks5h"};
        const std::string scheme = lower(url.substr(0, schemeEnd));
        if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end()) {
            return fault(setting, "has a scheme a proxy does not speak (use http://, https:// or socks5://)");
        }
        rest = url.substr(schemeEnd + 3);
    }
    const auto slash = rest.find('/');
    if (slash != std::string_view::npos && rest.substr(slash) != "/") {
        return fault(setting, "is not a proxy URL (scheme://host:port)");
    }
    Authority authority;
    if (!splitAuthority(rest.substr(0, slash), authority) || !hostIsWellFormed(authority) ||
        !portInRange(authority.port)) {
        return fault(setting, "is not a proxy URL (scheme://host:port)");
    }
    return base::Status::success();
}

base::Status checkServiceSettings(const std::map<std::string, std::string>& environment) {
    for (const auto& [setting, value] : environment) {
        base::Status status = base::Status::success();
        if (setting == "BACKEND_WS_URL") {
            status = checkBackendURL(value);
        } else if (setting == "AGENT_TOKEN") {
            status = checkToken(value);
        } else if (setting == "HTTP_PROXY" || setting == "HTTPS_PROXY") {
            status = checkProxyURL(value, setting);
        }
        if (!status) {
            return status;
        }
    }
    return base::Status::success();
}

} // namespace kestrune::service
