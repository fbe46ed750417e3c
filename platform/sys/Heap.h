#pragma once
// How the heap serves a batch's threads, set once by each program at start-up.

namespace sys {

// Each thread of a batch takes a heap of its own: sharing one, they wait on its lock, and each
// is handed blocks that another core has just written (a folder of small progressive files at
// -j 15 took 0.86 x the time that way). Under a limit on the address space they share one
// instead, since each heap of a thread's own keeps 64 MiB of that space reserved for good, room
// that a file made again alone after running short would lack. Either way the heap grows in
// large steps and keeps large blocks for reuse: otherwise the threads' first files wait on the
// kernel's lock of the memory map, which every mapping of a large block and every small heap
// step takes, while the others fault in their fresh buffers under it. Call before any thread
// is started, and after any limit is set.
void SetUpHeapForWorkers() noexcept;

// For work that ran short of memory and goes on alone: from now on the heap grows by what it
// is asked, and what it holds free at its top is given back. Its large steps would refuse a
// block that still has room (the step has none), so that one thread alone would fail where it
// had the memory it needed.
void GrowHeapByWhatIsAsked() noexcept;

}  // namespace sys
