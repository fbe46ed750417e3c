#include "platform/sys/Thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/sys/Errors.h"

namespace sys {

ThreadStack::ThreadStack(std::size_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  pageSize_ = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t usable = (bytes + pageSize_ - 1) / pageSize_ * pageSize_;
  mapped_ = usable + pageSize_;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw OutOfMemoryError();
  // Stacks grow down: a thread that overruns this one faults on the guard page.
  if (::mprotect(p, pageSize_, PROT_NONE) != 0) {
    ::munmap(p, mapped_);
    throw OutOfMemoryError();
  }
  base_ = p;
}

ThreadStack::~ThreadStack() { ::munmap(base_, mapped_); }

Thread::Thread(ThreadStack& stack, std::function<void()> body) : body_(std::move(body)) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) throw OutOfMemoryError();
  int error = ::pthread_attr_setstack(&attr, static_cast<char*>(stack.base_) + stack.pageSize_,
                                      stack.mapped_ - stack.pageSize_);
  if (error == 0) error = ::pthread_create(&id_, &attr, &Thread::run, this);
  ::pthread_attr_destroy(&attr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  joinable_ = true;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!joinable_) return;
  ::pthread_join(id_, nullptr);
  joinable_ = false;
}

void* Thread::run(void* self) noexcept {
  static_cast<Thread*>(self)->body_();
  return nullptr;
}

}  // namespace sys
