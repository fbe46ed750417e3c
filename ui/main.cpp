// Starts the program: the application object, the one window, the event loop.

#include <dlfcn.h>

#include <QGuiApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "Version.h"
#include "platform/sys/Heap.h"
#include "platform/sys/ReplaceFile.h"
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

constexpr const char* kUsage =
    "Usage: quillon [--help | --version]\n"
    "Open the Quillon window on the current folder: it lists the folder's BMP files, previews\n"
    "a selected BMP or JPEG image and converts every listed BMP file into a JPEG file beside\n"
    "it. The window takes no arguments; quillon-convert converts files from the command line.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

// The window takes no arguments, but a user who asks for help or the version gets an answer
// instead of a window. Returns the exit code when the program should end here.
int answerAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return EXIT_SUCCESS;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("quillon " QUILLON_VERSION);
      return EXIT_SUCCESS;
    }
  }
  return -1;
}

QtMessageHandler qtHandler = nullptr;

// While the application object starts, a fatal message from Qt (no display to connect to, no
// platform plugin) is a start-up failure like any other: Qt has said why, and the program ends
// with exit code 1 instead of aborting.
void endOnFatalMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  qtHandler(type, context, text);
  if (type == QtFatalMsg) {
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const int code = answerAsked(argc, argv); code >= 0) return code;
  sys::IgnoreFileSizeLimitSignal();
  sys::ShareOneHeapAmongWorkers();  // for Convert's threads
  // Docks and task bars match the window to its desktop entry by this name.
  QGuiApplication::setDesktopFileName(QUILLON_APP_ID);
  qtHandler = qInstallMessageHandler(endOnFatalMessage);
  Application application(argc, argv);
  qInstallMessageHandler(qtHandler);
  try {
    TfrmMain window;
    window.show();
    return application.exec();
  } catch (...) {
    widgets::MakeStartupErrorBox(std::current_exception(), startupAddress())->exec();
    return 1;
  }
}
