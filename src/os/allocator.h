#pragma once

namespace kestrune::os {

// Keeps the allocator to one shared pool of memory. By default glibc gives
// busy threads pools of their own, and memory freed in one pool is never
// reused by another: with a few dozen short-lived check threads that holds
// megabytes the agent does not use. The agent allocates little and rarely,
// so one pool costs it nothing. Call once, before starting threads.
void useOneAllocatorPool();

} // namespace kestrune::os
