// Starts the program: the application object, the one window, the event loop.

#include <dlfcn.h>

#include <QGuiApplication>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "Version.h"
#include "platform/sys/Descriptors.h"
#include "platform/sys/Heap.h"
#include "platform/sys/ReplaceFile.h"
#include "platform/sys/ThreadPool.h"
#include "platform/widgets/Application.h"
#include "platform/widgets/MessageBoxes.h"
#include "ui/CommandLine.h"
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
  sys::ReserveMainThreadStack();  // for Convert's batch, which this thread works in as well
  const ui::CommandLine line = ui::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (line.action) {
    case ui::CommandLine::Action::ShowHelp:
      std::fputs(ui::kUsage, stdout);
      return EXIT_SUCCESS;
    case ui::CommandLine::Action::ShowVersion:
      std::puts("quillon " QUILLON_VERSION);
      return EXIT_SUCCESS;
    case ui::CommandLine::Action::Refuse:
      std::fprintf(stderr, "quillon: %s\nTry 'quillon --help' for more information.\n",
                   line.error.c_str());
      return 2;
    case ui::CommandLine::Action::OpenWindow:
      break;
  }
  // A folder that cannot be opened is said on standard error at once, whether a display
  // follows or not, and then in the error box for a start from the desktop.
  std::string folderProblem;
  if (line.folder) folderProblem = ui::OpenStartFolder(*line.folder);
  if (!folderProblem.empty()) std::fprintf(stderr, "quillon: %s\n", folderProblem.c_str());

  sys::IgnoreFileSizeLimitSignal();
  sys::SetUpHeapForWorkers();   // for Convert's threads
  sys::MakeRoomForOpenFiles();  // for the files its batch keeps open, before Qt's threads
  // Docks and task bars match the window to its desktop entry by this name.
  QGuiApplication::setDesktopFileName(QUILLON_APP_ID);
  qtHandler = qInstallMessageHandler(endOnFatalMessage);
  // Qt reads none of the arguments: they were all ours, and a FOLDER named like one of Qt's
  // options (-style, -platform) must stay a folder.
  int qtArgc = 1;
  Application application(qtArgc, argv);
  qInstallMessageHandler(qtHandler);
  if (!folderProblem.empty()) {
    widgets::ShowErrorBox(folderProblem);
    return EXIT_FAILURE;
  }
  try {
    TfrmMain window;
    window.show();
    return application.exec();
  } catch (...) {
    widgets::MakeStartupErrorBox(std::current_exception(), startupAddress())->exec();
    return 1;
  }
}
