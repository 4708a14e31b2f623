#include "service/journal.h"

namespace kestrune::service {

// Windows has no journal: the service's levels go to the Event Log instead.
bool standardErrorIsJournal(const std::string&) { return false; }

} // namespace kestrune::service
