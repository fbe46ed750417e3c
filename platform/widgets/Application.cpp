#include "platform/widgets/Application.h"

#include <cstdio>

#include "platform/widgets/MessageBoxes.h"

namespace widgets {

void HandleException(const std::exception_ptr& error) noexcept {
  try {
    ShowErrorBox(MessageOf(error));
  } catch (...) {
    // The box itself failed (out of memory): the error can only be dropped.
    std::fputs("quillon: an error could not be shown\n", stderr);
  }
}

}  // namespace widgets

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    widgets::HandleException(std::current_exception());
    return false;
  }
}
