#pragma once

#include <string>

namespace kestrune::service {

// Whether standard error is the systemd journal's stream for this service:
// systemd names that stream in JOURNAL_STREAM ("device:inode"), and the
// variable counts only while standard error is still that very stream (a
// child whose output was redirected inherits the variable, not the stream).
// `journalStream` is that variable's value as main read it.
bool standardErrorIsJournal(const std::string& journalStream);

} // namespace kestrune::service
