#pragma once
// How the heap serves a batch's threads, set once by each program at start-up.

namespace sys {

// The threads of a batch share one heap that grows in large steps and keeps large blocks for
// reuse: otherwise their first files wait on the kernel's lock of the memory map, which every
// new per-thread heap, every mapping of a large block and every small heap step takes, while
// the others fault in their fresh buffers under it. Call before any thread is started.
void ShareOneHeapAmongWorkers() noexcept;

// For work that ran short of memory and goes on alone: from now on the heap grows by what it
// is asked, and what it holds free at its top is given back. Its large steps would refuse a
// block that still has room (the step has none), so that one thread alone would fail where it
// had the memory it needed.
void GrowHeapByWhatIsAsked() noexcept;

}  // namespace sys
