#pragma once

namespace kestrune::os {

// Keeps the allocator to one shared pool of memory. By default glibc gives
// busy threads pools of their own, and memory freed in one pool is never
// reused by another: with a few dozen short-lived check threads that holds
// megabytes the agent does not use. The agent allocates little and rarely,
// so one pool costs it nothing. Call once, before starting threads.
void useOneAllocatorPool();

// Hands the heap's free memory back to the system. Decoding a list of
// thousands of assignments leaves megabytes of freed chunks that the steady
// state never uses again; glibc keeps them unless asked. Elsewhere nothing
// to do: the Windows heap decommits free pages itself.
void releaseFreeMemory();

} // namespace kestrune::os
