#include "os/allocator.h"

namespace kestrune::platform {

// The Windows heap serves every thread from the process heap already.
void useOneAllocatorPool() {}

} // namespace kestrune::platform
