#pragma once

// Settings handed to install on standard input, one NAME=value per line:
// how the installer passes them without a command line. An empty value
// counts as not given, as an empty option does.

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kestrune::service {

// The settings install stores, by option and by environment variable.
struct InstallSetting {
    std::string_view option; // "--token=", its "=" included
    const char* variable;    // "AGENT_TOKEN"
};
inline constexpr InstallSetting kInstallSettings[] = {
    {"--token=", "AGENT_TOKEN"},
    {"--url=", "BACKEND_WS_URL"},
    {"--snmp-community=", "AGENT_SNMP_COMMUNITY"},
    {"--http-proxy=", "HTTP_PROXY"},
    {"--https-proxy=", "HTTPS_PROXY"},
    {"--no-proxy=", "NO_PROXY"},
    {"--ip-echo-urls=", "AGENT_IP_ECHO_URLS"},
    // A private CA for the session and the HTTP checks alike (Linux; on
    // Windows both use the machine's certificate store).
    {"--ssl-cert-file=", "SSL_CERT_FILE"},
    {"--ssl-cert-dir=", "SSL_CERT_DIR"},
};

// The command line of install after the word itself.
struct InstallOptions {
    std::map<std::string, std::string> given; // variable -> value, for the options with one
    bool testFirst = false;                   // --test
    bool settingsFromStdin = false;           // --settings-from-stdin
};

// Fails on an unknown option or one given twice, naming the option only
// (never its value: a mistyped one may hold the token), and on an argument
// that is no option at all, naming only its position.
base::Result<InstallOptions> parseInstallOptions(std::span<const std::string_view> args);

// Fails on a line without "=", a name not in `known` or one given twice,
// naming the line's setting (never its value). A trailing "\r" is dropped.
base::Result<std::map<std::string, std::string>> parseSettingLines(std::string_view text,
                                                                   const std::set<std::string>& known);

// All of standard input, up to `limit` bytes (more is an error).
base::Result<std::string> readStandardInput(std::size_t limit = 64 * 1024);

} // namespace kestrune::service
