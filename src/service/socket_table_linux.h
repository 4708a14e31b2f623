#pragma once

// The reader of the kernel's table of Unix sockets (/proc/net/unix) that
// the instance lock asks who holds its name.

#include <istream>
#include <string>

namespace kestrune::service {

// The inode of the socket bound to the abstract name `name` (without its
// leading NUL, which the table writes as "@"); 0 when none is.
unsigned long inodeBoundTo(std::istream& unixTable, const std::string& name);

} // namespace kestrune::service
