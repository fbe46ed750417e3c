// Preloaded into quillon-convert by bench/run to measure what flushing to the disk costs: the
// same program with every flush made a no-op that succeeds.
//
//   LD_PRELOAD=libbench_nosync.so quillon-convert ...

#include <unistd.h>

extern "C" {
int fsync(int) {
  return 0;
}
int fdatasync(int) {
  return 0;
}
int syncfs(int) {
  return 0;
}
}
