/*
 * Caps malloc at one arena and trims free heap memory, where glibc offers it.
 */
#include "os/allocator.h"

#include <malloc.h>

namespace kestrune::os {

void useOneAllocatorPool() {
#ifdef M_ARENA_MAX
    (void)mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

} // namespace kestrune::os
