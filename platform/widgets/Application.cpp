#include "platform/widgets/Application.h"

#include <QFont>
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

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
  // The window's font is "MS Sans Serif" at 11 pixels, a face Linux does not have. Liberation
  // Sans has Arial's widths, the closest to it that is freely installed; without it fontconfig
  // would pick the wider DejaVu Sans and the captions would no longer fit their places.
  QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans", "Arial", "DejaVu Sans"});
}

bool Application::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    widgets::HandleException(std::current_exception());
    return false;
  }
}
