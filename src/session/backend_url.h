#pragma once

// The backend URL as the agent dials it and as it may be shown. Pure text
// work, no I/O.

#include <string>

namespace kestrune::session {

// The configured URL with the token in its query (replacing any "token"
// parameter it had; the other parameters sorted by name); a URL that does
// not parse is dialed as it is.
std::string dialURL(const std::string& configured, const std::string& token);

// The configured URL as it may reach the log: any token parameter and any
// "user:password@" part left out.
std::string displayURL(const std::string& configured);

// True for a ws:// URL to a host other than this machine's loopback, where
// the token would cross a network unencrypted.
bool sendsTokenInClear(const std::string& wsURL);

} // namespace kestrune::session
