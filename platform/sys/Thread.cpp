#include "platform/sys/Thread.h"

#include <new>
#include <system_error>

namespace sys {

std::optional<std::jthread> TryStartThread(std::function<void()> body) {
  try {
    return std::jthread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace sys
