/*
 * Compares the device and inode named in the variable with those of descriptor 2.
 */
#include "service/journal.h"

#include <cstdio>

#include <sys/stat.h>

namespace kestrune::service {

bool standardErrorIsJournal(const std::string& journalStream) {
    const char* stream = journalStream.c_str();
    if (journalStream.empty()) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = 0;
    // The trailing %c catches leftovers: "8:123" converts two fields and passes, "8:123x" converts
    // three and is refused.
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) {
        return false;
    }
    struct stat info {};
    if (::fstat(2, &info) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(info.st_dev) == device &&
           static_cast<unsigned long long>(info.st_ino) == inode;
}

} // namespace kestrune::service
