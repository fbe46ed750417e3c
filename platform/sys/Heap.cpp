/*
 * Tunes glibc's malloc for the whole process through mallopt.
 */
#include "platform/sys/Heap.h"

#include <malloc.h>
#include <sys/resource.h>

namespace sys {

void SetUpHeapForWorkers() noexcept {
  // A failed query counts as a limit too.
  struct rlimit space {};
  if (::getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur != RLIM_INFINITY)
    ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TOP_PAD, 16 << 20);
}

// The arena cap and mmap threshold stay as set.
void GrowHeapByWhatIsAsked() noexcept {
  ::mallopt(M_TOP_PAD, 0);
  ::malloc_trim(0);
}

}  // namespace sys
