#pragma once

namespace kestrune::service {

// Whether standard error is the systemd journal's stream for this service:
// systemd names that stream in JOURNAL_STREAM ("device:inode"), and the
// variable counts only while standard error is still that very stream (a
// child whose output was redirected inherits the variable, not the stream).
bool standardErrorIsJournal();

} // namespace kestrune::service
