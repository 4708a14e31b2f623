#include "os/allocator.h"

namespace kestrune::os {

// The Windows heap serves every thread from the process heap already.
void useOneAllocatorPool() {}

void releaseFreeMemory() {}

} // namespace kestrune::os
