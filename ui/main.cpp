// Starts the program: the application object, the one window, the event loop.

#include <dlfcn.h>

#include <cstdint>
#include <exception>

#include "platform/sys/File.h"
#include "platform/sys/Heap.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/MessageBoxes.h"
#include "ui/uMain.h"

namespace {

// Where start-up failed, as an offset into the executable, so that it reads the same on every
// run whatever address the loader chose.
std::uintptr_t startupAddress() {
  void* here = reinterpret_cast<void*>(&startupAddress);
  Dl_info info{};
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(here);
  if (::dladdr(here, &info) != 0 && info.dli_fbase != nullptr) {
    address -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  }
  return address;
}

}  // namespace

int main(int argc, char** argv) {
  sys::IgnoreFileSizeLimitSignal();
  sys::ShareOneHeapAmongWorkers();  // for Convert's threads
  Application application(argc, argv);
  try {
    TfrmMain window;
    window.show();
    return application.exec();
  } catch (...) {
    widgets::MakeStartupErrorBox(std::current_exception(), startupAddress())->exec();
    return 1;
  }
}
