#pragma once
// Work side by side, in one engine: a loop whose items run on several threads at once, and an
// ordered sink that takes what they made one at a time in the items' order. Loops nest (a
// file's stripes in a loop over files) and share the threads of one pool (ThreadPool.h).
//
// Side by side gives what one item after another gives:
// - the first failure in the items' order is the one that goes up, once every item before it
//   is made and taken; no item after it is begun or taken, and those already under way are
//   asked to stop (StopRequested), in loops nested in them too;
// - an item that fails for want of memory while others are under way, or with threads of its
//   own, is made again with fewer threads, down to one with nothing else under way or held,
//   before its failure counts.

#include <cstddef>
#include <functional>

namespace sys {

// Thrown by work that was asked to stop (ThrowIfStopped): its item's outcome no longer
// matters. Not an Error: no message of it reaches anyone.
struct Stopped {};

// Whether the item the calling thread works on, or one it is nested in, was asked to stop: a
// failure before it stops the run, or it is to be made again with fewer threads.
bool StopRequested() noexcept;
// Throws Stopped when StopRequested(). Long work calls it now and then.
void ThrowIfStopped();

// Runs body(i) for every i below `count`, in that order of beginning, on up to `threads`
// threads (kEveryCpu: the CPUs, counted when `count` is above 1), the caller's among them; returns
// when every item is done, or throws the first failure in the items' order (items after it are not
// begun). Nested in another loop's item, it stops when that item is asked to.
void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body);

// The same, and each item once made is handed to inOrder(i): one at a time, in the items'
// order, on whichever thread made the last of those before it, while the others go on.
void ParallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& body,
                 const std::function<void(std::size_t)>& inOrder);

// What an item of RunInOrder is given.
struct Share {
  std::size_t index;
  // Threads of its own, for work side by side inside it (a picture's stripes): kEveryCpu, still
  // uncounted, for one item alone offered every CPU.
  unsigned threads;
  // Nothing else is under way or held: the item runs as it would one after another, and a
  // failure for want of memory is its own.
  bool alone;
};

struct InOrder {
  // Makes item `share.index`, side by side with others. May be made again after it failed for
  // want of memory, or after it was asked to stop and threw.
  std::function<void(const Share&)> make;
  // Takes an item once it and every item before it are made and taken: one at a time, in the
  // items' order, on whichever thread made the last of them. May be empty.
  std::function<void(const Share&)> take;
  // Forgets an item made and not taken, which will be made again (after an item before it
  // failed for want of memory). May be empty: made items are then kept.
  std::function<void(std::size_t)> drop;
  // At most this many items begun and not yet taken.
  std::size_t mostAhead = ~std::size_t{0};
  // Asked, under the loop's lock, before one more item is begun while `ahead` are begun and
  // not taken (at least one): whether it may be. May be empty.
  std::function<bool(std::size_t ahead)> mayGoAhead;
  // Gives back what the steps keep from item to item for speed (buffers the threads left),
  // before an item short of memory is made alone: one thread alone would not hold it. May be
  // empty.
  std::function<void()> release;
};

// The files of a batch: makes every item side by side and takes them in order, on up to
// `threads` threads, the caller's among them. How those threads are shared is said here: as
// many items at once as there are threads, and an item begun when fewer are left to begin than
// there are threads gets its share of them (one large file alone gets them all). Returns when
// every item is taken; throws the first failure in the items' order.
void RunInOrder(std::size_t count, unsigned threads, const InOrder& steps);

}  // namespace sys
