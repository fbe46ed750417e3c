#pragma once
// Room in the process's table of open files, made while it has one thread.

namespace sys {

// The table of open files starts at 64 entries for a program whose parent had few open, and
// the kernel grows it as more are opened; but it grows a table that threads share only after
// an RCU grace period, and every thread that opens a file meanwhile waits for it. A batch keeps
// hundreds of new files open until they are flushed: started from a script, 200 small files
// took twice as long on four threads for those waits. Grows the table at once to what a batch
// keeps open, or to what the limit on open files allows. Call before any thread is started;
// it opens nothing that stays open.
void MakeRoomForOpenFiles() noexcept;

}  // namespace sys
